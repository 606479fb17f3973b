#include "modules/http-fauth/stages/auth_request.hpp"

#include <fmt/format.h>

#include "modules/http-server/util/canonicalize_url.hpp"
#include "types/http/client_ip.hpp"
#include "types/http/header_name.hpp"
#include "types/http/ip_address.hpp"
#include "types/http/uri.hpp"

namespace tarvex::http_fauth {

namespace {

// Fields that belong to the client's connection or to a body the sub-request does not have:
// passing them on would leave a pooled connection waiting for a body, or change how the
// backend reads the exchange.
bool is_framing_field(std::string_view name) {
    for (std::string_view framing :
         {"content-length", "transfer-encoding", "te", "trailer", "expect", "keep-alive",
          "proxy-connection", "upgrade", "connection"}) {
        if (http::iequals(name, framing)) {
            return true;
        }
    }
    return false;
}

// A client's spelling with '_' of a field this stage writes itself (X_Forwarded_Uri): gateways
// and frameworks read it as that field, beside the value written here.
bool imitates_forwarding_field(std::string_view name) {
    if (name.find('_') == std::string_view::npos) {
        return false;
    }
    std::string folded(name);
    for (char& c : folded) {
        c = c == '_' ? '-' : c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (std::string_view field : {"x-forwarded-for", "x-real-ip", "x-forwarded-proto",
                                   "x-forwarded-uri", "x-forwarded-method", "x-forwarded-host"}) {
        if (folded == field) {
            return true;
        }
    }
    return false;
}

// The names the request's Connection lines list: those fields were meant for us only.
std::vector<std::string_view> connection_options(const http::HeaderMap& headers) {
    std::vector<std::string_view> names;
    headers.for_each_value("connection", [&](std::string_view value) {
        while (!value.empty()) {
            const std::size_t comma = value.find(',');
            std::string_view token = value.substr(0, comma);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
                token.remove_prefix(1);
            }
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
                token.remove_suffix(1);
            }
            if (!token.empty()) {
                names.push_back(token);
            }
            if (comma == std::string_view::npos) {
                break;
            }
            value.remove_prefix(comma + 1);
        }
        return true;
    });
    return names;
}

// The path the request is routed and served by: the decoded canonical form (unreserved
// escapes and encoded slashes decoded, dot segments removed). Told "/%61dmin" as the client
// spelled it, a backend that guards "/admin" would allow what the server then serves from
// /admin. While no stage has changed the URI that form is the routing path already; a
// rewritten one is brought to it the same way. A path it refuses is told as it stands.
std::string served_path(const http::HttpContext& context, const http::Uri& uri) {
    if (!uri.has_path()) {
        return std::string(uri.path());
    }
    if (context.canonical_uri && context.received_uri &&
        uri.path() == context.received_uri->path()) {
        return std::string(context.canonical_uri->path());
    }
    if (auto canonical = http_server::canonicalize_url(uri.path())) {
        return std::string(canonical->decoded.view());
    }
    return std::string(uri.path());
}

// The path and query of the request URI as the backend sees them ("" for a URI without a
// path, such as CONNECT's authority form).
std::string forwarded_uri(const http::HttpContext& context, const http::Uri& uri) {
    std::string out = served_path(context, uri);
    if (auto query = uri.query(); query && uri.has_path()) {
        out.append("?").append(*query);
    }
    return out;
}

std::string bracketed(const std::string& address) {
    if (address.find(':') == std::string::npos) {
        return address;
    }
    return "\"[" + address + "]\"";
}

void set_forwarding_headers(const http::HttpContext& context, http::HeaderMap& headers,
                            std::string_view scheme) {
    const std::string client = http::format_ip(context.remote_address->ip, true);
    const std::string server = http::format_ip(context.local_address->ip, true);
    const auto settings = http::resolve_client_ip(context);
    const bool trusted = settings && settings->is_trusted(context.remote_address->ip);

    // What a trusted peer already reported, when it is clean visible text.
    auto reported = [&](std::string_view name) -> std::optional<std::string_view> {
        if (!trusted) {
            return std::nullopt;
        }
        auto value = context.request->headers.find(name);
        if (!value || !http::is_text_header_value(*value)) {
            return std::nullopt;
        }
        return value;
    };
    auto chain = [&](std::string_view name, const std::string& element) {
        std::string value = element;
        if (auto earlier = reported(name)) {
            std::string joined = fmt::format("{}, {}", *earlier, element);
            if (http::is_writable_header_value(joined)) {
                value = std::move(joined);
            }
        }
        headers.set(name, std::move(value));
    };
    chain("x-forwarded-for", client);
    chain("forwarded",
          fmt::format("for={};proto={};by={}", bracketed(client), scheme, bracketed(server)));
    headers.set("x-real-ip", client);
}

// Whether the request came through a proxy that the configuration trusts to describe it.
bool from_trusted_peer(const http::HttpContext& context) {
    if (!context.remote_address) {
        return false;
    }
    const auto settings = http::resolve_client_ip(context);
    return settings && settings->is_trusted(context.remote_address->ip);
}

// The host the client asked for: its Host line, else the authority of its URI.
std::optional<std::string_view> requested_host(const http::HttpRequest& request) {
    std::optional<std::string_view> host = request.headers.find("host");
    if (!host || !http::is_text_header_value(*host) || host->empty()) {
        host = request.uri.authority();
    }
    if (!host || host->empty() || !http::is_writable_header_value(*host)) {
        return std::nullopt;
    }
    return host;
}

}  // namespace

Result<AuthRequest> build_auth_request(const http::HttpContext& context,
                                       const ForwardedAuthSettings& settings) {
    if (!context.request) {
        return make_error("No request in context");
    }
    const http::HttpRequest& request = *context.request;
    AuthRequest out;
    out.url = settings.backend_url;
    if (settings.append_uri) {
        out.url.append(forwarded_uri(context, request.uri));
    }
    if (!http::Uri::parse(out.url)) {
        return make_error("Failed to get headers for auth request");
    }
    out.method = request.method;

    const std::vector<std::string_view> options = connection_options(request.headers);
    http::HeaderMap& headers = out.headers;
    headers.reserve(request.headers.size() + 8);
    for (const http::HeaderField& field : request.headers) {
        bool skip = is_framing_field(field.name) || imitates_forwarding_field(field.name);
        for (std::string_view option : options) {
            skip = skip || http::iequals(field.name, option);
        }
        if (!skip) {
            // The outbound client takes names in lower case (HTTP/2 requires it).
            headers.append(http::lower_header_name(field.name), field.value);
        }
    }
    // The auth backend may choose its rules by the host a request names: a client's own
    // X-Forwarded-Host would have it check the rules of another host. Only a trusted proxy
    // says which host its client asked for.
    if (!from_trusted_peer(context)) {
        headers.erase("x-forwarded-host");
        if (auto host = requested_host(request)) {
            headers.set("x-forwarded-host", std::string(*host));
        }
    }
    for (const std::string& name : settings.removals) {
        headers.erase(name);
    }
    for (const auto& [name, value] : settings.replacements) {
        if (!http::is_writable_header_value(value)) {
            return make_error("failed to parse header value");
        }
        headers.set(name, value);
    }
    for (const auto& [name, value] : settings.additions) {
        if (!http::is_writable_header_value(value)) {
            return make_error("failed to parse header value");
        }
        headers.append(name, value);
    }
    const std::string_view scheme = context.encrypted ? "https" : "http";
    if (context.remote_address && context.local_address) {
        set_forwarding_headers(context, headers, scheme);
    }
    headers.set("x-forwarded-proto", std::string(scheme));
    headers.set("x-forwarded-uri", forwarded_uri(context, request.uri));
    headers.set("x-forwarded-method", request.method);
    // Configured changes may not bring framing back either: the sub-request has no body.
    for (std::string_view framing :
         {"content-length", "transfer-encoding", "te", "trailer", "expect", "keep-alive",
          "proxy-connection", "upgrade", "connection"}) {
        headers.erase(framing);
    }
    headers.set("connection", "keep-alive");
    return out;
}

}  // namespace tarvex::http_fauth
