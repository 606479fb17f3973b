#include "modules/http-server/handler/head_checks.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "modules/http-server/util/canonicalize_url.hpp"
#include "types/http/header_map.hpp"
#include "types/http/uri.hpp"

namespace tarvex::http_server {

namespace {

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool setting(const core::ServerConfigurationBlock& block, std::string_view name, bool fallback) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty() || entries->front().args.empty()) {
        return fallback;
    }
    const bool* flag = entries->front().args.front().as_boolean();
    return flag ? *flag : fallback;
}

bool has_trailing_dot(std::string_view trimmed) noexcept {
    return !trimmed.empty() && trimmed.back() == '.';
}

// The bytes of an authority of a URI (RFC 3986): a host name, an address or a bracketed literal,
// with an optional port, and nothing that would end the authority or add to it (a path, a query,
// user information) once the value is written into a URL.
constexpr bool authority_byte(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '%' || c == ':' || c == '[' || c == ']' ||
           c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
           c == '+' || c == ',' || c == ';' || c == '=';
}

// Every request's Host value is checked, so the byte classes are looked up, not computed.
constexpr std::uint8_t authority_class = 1;
constexpr std::uint8_t clean_class = 2;  // an authority byte that is not upper case
// A clean byte that cannot start user information, an IPv6 literal or an escape: a value of
// these alone is a name or address, then at most a port after its first colon.
constexpr std::uint8_t plain_class = 4;
constexpr std::array<std::uint8_t, 256> host_byte_classes = [] {
    std::array<std::uint8_t, 256> classes{};
    for (unsigned b = 0; b < 256; ++b) {
        const auto c = static_cast<unsigned char>(b);
        if (authority_byte(c)) {
            classes[b] = authority_class;
            if (!(c >= 'A' && c <= 'Z')) {
                classes[b] |= clean_class;
                if (c != '@' && c != '[' && c != ']' && c != '%') {
                    classes[b] |= plain_class;
                }
            }
        }
    }
    return classes;
}();

// Whether the trimmed value can be the authority of a URI. Empty is fine: the request then names
// no host.
bool is_authority_text(std::string_view value) noexcept {
    for (char c : value) {
        if ((host_byte_classes[static_cast<unsigned char>(c)] & authority_class) == 0) {
            return false;
        }
    }
    return true;
}

HeadCheckFailure failed(std::string_view type, std::string_view prefix, std::string_view text) {
    return HeadCheckFailure{type, std::string(prefix).append(text), std::string(text), false};
}

}  // namespace

HeadSettings read_head_settings(const core::ServerConfigurationBlock* global_block) {
    HeadSettings settings;
    if (global_block == nullptr) {
        return settings;
    }
    const auto* entries = global_block->find("http");
    if (entries == nullptr || entries->empty() || !entries->front().children) {
        return settings;
    }
    const core::ServerConfigurationBlock& http = *entries->front().children;
    settings.url_sanitize = setting(http, "url_sanitize", true);
    settings.url_reject_backslash = setting(http, "url_reject_backslash", true);
    return settings;
}

tl::expected<void, std::string> normalize_host_header(http::HeaderMap& headers) {
    const http::HeaderField* host = nullptr;
    for (const http::HeaderField& field : headers) {
        if (http::iequals(field.name, "host")) {
            if (host != nullptr) {
                return tl::unexpected(std::string("Multiple Host headers found"));
            }
            host = &field;
        }
    }
    if (host == nullptr) {
        return {};
    }
    const std::string_view value = host->value;
    if (!http::is_text_header_value(value)) {
        return tl::unexpected(std::string("failed to convert header to a str"));
    }
    const std::string_view trimmed = trim(value);
    if (!is_authority_text(trimmed) || !http::is_host_and_port(trimmed)) {
        return tl::unexpected(std::string("invalid authority"));
    }
    const bool has_upper = http::has_ascii_upper(trimmed);
    const bool trailing_dot = has_trailing_dot(trimmed);
    if (!has_upper && !trailing_dot) {
        return {};
    }
    std::string normalized(trimmed);
    for (char& c : normalized) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    if (trailing_dot) {
        normalized.pop_back();
    }
    headers.set("host", std::move(normalized));
    return {};
}

HostValueLook look_at_host_value(std::string_view value) noexcept {
    HostValueLook look;
    // The usual value, lower-case authority bytes alone, takes one pass: such bytes are text and
    // hold no blank to trim.
    // A value is short and nearly always clean: no branch until the end.
    // Four bytes a round in two chains, then the rest.
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    const std::size_t n = value.size();
    std::uint8_t classes = clean_class | plain_class;
    std::uint8_t other = classes;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        classes &= host_byte_classes[bytes[i]] & host_byte_classes[bytes[i + 2]];
        other &= host_byte_classes[bytes[i + 1]] & host_byte_classes[bytes[i + 3]];
    }
    for (; i < n; ++i) {
        classes &= host_byte_classes[bytes[i]];
    }
    classes &= other;
    if ((classes & plain_class) != 0) {
        const std::size_t colon = value.find(':');
        look.clean = !has_trailing_dot(value) &&
                     (colon == std::string_view::npos ||
                      (colon > 0 && http::is_port_text(value.substr(colon + 1))));
        if (look.clean) {
            // Visible bytes without upper case, brackets or escapes, then at most a port: the
            // name is what comes before the port, less the dots that end it.
            std::string_view name = value.substr(0, colon);
            while (!name.empty() && name.back() == '.') {
                name.remove_suffix(1);
            }
            if (!name.empty()) {
                look.plain_name = name;
            }
        }
        return look;
    }
    if (classes != 0) {
        look.clean = !has_trailing_dot(value) && http::is_host_and_port(value);
        return look;
    }
    if (!http::is_text_header_value(value)) {
        return look;
    }
    const std::string_view trimmed = trim(value);
    look.clean = !http::has_ascii_upper(trimmed) && !has_trailing_dot(trimmed) &&
                 is_authority_text(trimmed) && http::is_host_and_port(trimmed);
    return look;
}

bool host_value_is_clean(std::string_view value) noexcept {
    return look_at_host_value(value).clean;
}

std::optional<std::string_view> find_backslash(std::string_view path) noexcept {
    if (path.find('\\') != std::string_view::npos) {
        return "backslash not allowed in URL path";
    }
    // From one "%" that can start an escape (two bytes follow it) to the next.
    std::size_t i = 0;
    while (path.size() - i >= 3) {
        const void* hit = std::memchr(path.data() + i, '%', path.size() - i - 2);
        if (hit == nullptr) {
            break;
        }
        i = static_cast<std::size_t>(static_cast<const char*>(hit) - path.data());
        if (is_hex(path[i + 1]) && is_hex(path[i + 2])) {
            if (path[i + 1] == '5' && (path[i + 2] == 'C' || path[i + 2] == 'c')) {
                return "percent-encoded backslash not allowed in URL path";
            }
            i += 3;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

Result<void> set_request_path(http::Uri& uri, std::string_view new_path) {
    if (uri.path() == new_path) {
        return {};
    }
    std::string path_and_query(new_path);
    if (auto query = uri.query()) {
        path_and_query.append("?").append(*query);
    }
    auto rebuilt = http::Uri::from_parts(uri.scheme(), uri.authority(), path_and_query);
    if (!rebuilt) {
        return tl::unexpected(rebuilt.error());
    }
    uri = std::move(*rebuilt);
    return {};
}

bool request_uri_is_routing_path(const http::Uri& request_uri, std::string_view routing_path) {
    // The request's URI is what parse() read from its own text, so when that text is the
    // routing path the parse would give the same URI again.
    return !request_uri.scheme() && !request_uri.authority() &&
           request_uri.path_and_query() == routing_path;
}

Result<http::Uri> canonical_request_uri(const http::Uri& request_uri,
                                        std::string_view routing_path) {
    if (request_uri_is_routing_path(request_uri, routing_path)) {
        return request_uri;
    }
    return http::Uri::parse(routing_path);
}

tl::expected<std::string, HeadCheckFailure> run_head_checks(
    http::HttpRequest& request, const core::ServerConfigurationBlock* global_block,
    bool host_header_clean) {
    if (auto host = host_header_clean ? tl::expected<void, std::string>()
                                      : normalize_host_header(request.headers);
        !host) {
        return tl::unexpected(
            failed("host_header_error", "Host header normalization error: ", host.error()));
    }
    // An extended CONNECT (HTTP/2, HTTP/3) names a path like any other request and is routed
    // by it; only a plain CONNECT names nothing but an authority.
    if (std::string_view(request.method) == "CONNECT" && request.protocol.empty()) {
        if (request.uri.has_path()) {
            return tl::unexpected(HeadCheckFailure{"connect_path_error",
                                                   "CONNECT requests must use authority-form URI",
                                                   std::nullopt, true});
        }
        return std::string("/");
    }
    const HeadSettings settings = read_head_settings(global_block);
    const std::string_view path = request.uri.path();
    if (settings.url_reject_backslash) {
        if (auto text = find_backslash(path)) {
            return tl::unexpected(failed("url_backslash_error", "Invalid request URL: ", *text));
        }
    }
    auto canonical = canonicalize_url(path);
    if (!canonical) {
        return tl::unexpected(failed("url_path_error", "Invalid request URL pathname: ",
                                     canonical_path_error_text(canonical.error())));
    }
    // The routing path is copied out before the URI (which `path` views) may be rebuilt.
    std::string routing(canonical->decoded.view());
    // A form that is the path itself needs no comparison.
    if (settings.url_sanitize && !canonical->encoded.is_input() &&
        canonical->encoded.view() != path) {
        const std::string encoded(canonical->encoded.view());
        if (auto written = set_request_path(request.uri, encoded); !written) {
            return tl::unexpected(failed("url_sanitize_error",
                                         "URL sanitization error: ", written.error().message()));
        }
    }
    return routing;
}

}  // namespace tarvex::http_server
