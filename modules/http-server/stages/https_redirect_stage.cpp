/*
 * Answers a plain HTTP request with a 308 to the same host and path under https.
 * https_redirect_location decides whether to redirect and builds the target from the request; run
 * turns its result into a failed pipeline, a pass to the next stage, or a response that stops the
 * pipeline. The checks in never_redirected are shared with skips, so both give the same answer for
 * the same context.
 */
#include "modules/http-server/stages/https_redirect_stage.hpp"

#include "core/layered_configuration.hpp"
#include "modules/http-server/handler/span_attributes.hpp"
#include "types/http/header_map.hpp"
#include "types/http/ip_address.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_server {

namespace obs = observability;

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
    return http::iequals(a, b);
}

// Within one block the last https_redirect entry decides, by its first argument. A block without a
// usable entry returns nullopt, meaning it has no say. Only a boolean false switches the redirect
// off; an argument of another type counts as leaving it on, and so does finding no entry at all.
bool redirect_switched_off(const core::LayeredConfiguration& configuration) {
    auto value = core::lookup_layered(
        configuration, [](const core::ServerConfigurationBlock& block) -> std::optional<bool> {
            const auto* entries = block.find("https_redirect");
            if (entries == nullptr || entries->empty() || entries->back().args.empty()) {
                return std::nullopt;
            }
            const bool* flag = entries->back().args.front().as_boolean();
            return flag != nullptr && !*flag;
        });
    return value.value_or(false);
}

// A false result guarantees that https_port is set, which https_redirect_location relies on when
// it dereferences it. The last test covers a connection that already arrived on the HTTPS port.
bool never_redirected(const http::HttpContext& context) {
    return !context.https_port || context.encrypted ||
           (context.local_address && context.local_address->port == *context.https_port);
}

}  // namespace

// Cuts the text after the last colon only when it is a valid port number. "example.com:8080" gives
// "example.com", while "example.com:99999" and "example.com:" come back whole. So does "[::1]",
// because its last colon is followed by "1]", which is not all digits. The result points into the
// argument's characters.
std::string_view strip_port(std::string_view host) noexcept {
    const std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) {
        return host;
    }
    std::string_view port = host.substr(colon + 1);
    if (!port.empty() && port.front() == '+') {
        port.remove_prefix(1);
    }
    // At most five digits, so the sum below cannot exceed 99999 or overflow.
    if (port.empty() || port.size() > 5) {
        return host;
    }
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') {
            return host;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535 ? host.substr(0, colon) : host;
}

std::vector<core::StageConstraint> HttpsRedirectStage::constraints() const {
    return {core::StageConstraint::after("headers"),
            core::StageConstraint::after("client_ip_from_header")};
}

// An error means no valid target could be built, an empty optional means the request is not to be
// redirected, and a string is the full target.
Result<std::optional<std::string>> https_redirect_location(const http::HttpContext& context) {
    if (never_redirected(context)) {
        return std::optional<std::string>();
    }
    const std::uint16_t https_port = *context.https_port;
    if (context.request) {
        // The whole value is compared, without regard to case: "HTTPS" matches, a list such as
        // "https,http" does not.
        if (auto proto = context.request->headers.find("x-forwarded-proto");
            proto && http::is_text_header_value(*proto) && ascii_iequals(*proto, "https")) {
            return std::optional<std::string>();
        }
    }
    // Past this point the request is known to be present, and the code below dereferences it
    // unchecked.
    if (redirect_switched_off(context.configuration) || !context.request) {
        return std::optional<std::string>();
    }

    // The Host header comes first, then the context's host, then the local IP. A Host header that
    // is not text is passed over like a missing one.
    std::string host_text;
    if (auto host = context.request->headers.find("host");
        host && http::is_text_header_value(*host)) {
        host_text.assign(*host);
    } else if (context.host) {
        host_text = *context.host;
    } else if (context.local_address) {
        host_text = http::format_ip(context.local_address->ip);
    }
    std::string location = "https://";
    location.append(strip_port(host_text));
    if (https_port != 443) {
        location.append(":").append(std::to_string(https_port));
    }

    const http::Uri& current = context.request->uri;
    const http::Uri& chosen = context.received_uri ? *context.received_uri : current;
    std::string_view path_and_query = chosen.has_path() ? chosen.path_and_query() : current.path();
    location.append(path_and_query.empty() ? std::string_view("/") : path_and_query);

    // The target contains text taken from the request, so it is checked before it goes into a
    // response header.
    if (!http::is_writable_header_value(location)) {
        return tl::unexpected(Error("Invalid redirect URL: failed to parse header value"));
    }
    return std::optional<std::string>(std::move(location));
}

bool HttpsRedirectStage::skips(const http::HttpContext& context) const {
    return never_redirected(context);
}

boost::asio::awaitable<core::StageResult> HttpsRedirectStage::run(http::HttpContext& context) {
    auto location = https_redirect_location(context);
    if (!location) {
        co_return core::pipeline_failed(location.error().message());
    }
    // The outer level of the result is success or failure, the inner one redirect or none.
    if (!*location) {
        co_return core::StageControl::Continue;
    }
    http::HttpResponseMessage response;
    // 308 makes the client repeat the request with its method and body unchanged. The metric below
    // reports the same number separately.
    response.status = 308;
    response.version = http::HttpVersion::Http11;
    response.headers.append("location", **location);
    context.response.reset();
    context.response = http::HttpResponse::custom(std::move(response));

    if (context.emitter && !context.emitter->sinks().empty()) {
        obs::MetricEvent metric;
        metric.name = "tarvex.http.server.redirects";
        metric.description = "Number of HTTP redirects emitted by the server.";
        metric.unit = "{redirect}";
        metric.instrument = obs::InstrumentKind::counter();
        metric.value = std::uint64_t{1};
        metric.attributes.push_back({"http.response.status_code", std::int64_t{308}});
        metric.attributes.push_back(
            {"tarvex.http.redirect.reason", obs::FixedText("https_redirect")});
        metric.exemplar_context = http::get_request_trace_context(context);
        obs::emit_event(*context.emitter, std::move(metric));
    }
    // The target string is moved out here, so this has to remain its last use.
    if (http::RequestAttributes* attributes = span_attributes(context)) {
        (*attributes)["tarvex.redirect.target"] = std::move(**location);
    }
    co_return core::StageControl::Stop;
}

}  // namespace tarvex::http_server
