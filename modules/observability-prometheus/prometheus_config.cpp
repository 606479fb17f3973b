/*
 * Turns an `observability` block into exporter settings, and those settings into a key string.
 * Reading starts from a config holding its defaults and overwrites a field only when the argument
 * is present and has a usable type. The listen address goes through a strict parser that takes
 * numeric addresses only, so no name lookup happens here. The key is built from the parsed
 * address, not from the text the block gave.
 */
#include "modules/observability-prometheus/prometheus_config.hpp"

#include <charconv>

#include "types/http/interpolation.hpp"
#include "types/observability/baggage_config.hpp"

namespace tarvex::prometheus {

namespace obs = observability;

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The length test comes first, so `text[close + 1]` is read only when it exists. For
        // "[::1]:8889" `close` is 4, which gives the host "::1" and the port "8889".
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // An IPv6 address without brackets is refused here: "::1:8889" splits at its last colon
        // and leaves "::1", which still holds one.
        if (host.find(':') != std::string_view::npos)
            return std::nullopt;
    }
    // At most five digits keep the number at or below 99999, so the conversion cannot overflow and
    // the range test below decides. Port 0 is accepted.
    if (port.empty() || port.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // `end` must reach the end of the text, or "80x" would pass as 80.
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535)
        return std::nullopt;
    boost::system::error_code error;
    boost::asio::ip::address address;
    if (text.front() == '[') {
        auto v6 = boost::asio::ip::make_address_v6(std::string(host), error);
        if (error)
            return std::nullopt;
        address = v6;
    } else {
        auto v4 = boost::asio::ip::make_address_v4(std::string(host), error);
        if (error)
            return std::nullopt;
        address = v4;
    }
    return tcp::endpoint(address, static_cast<unsigned short>(value));
}

// The inverse of `parse_socket_address`: the brackets keep the port's colon apart from those of an
// IPv6 address.
std::string socket_address_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6())
        return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
    return address.to_string() + ":" + std::to_string(endpoint.port());
}

PrometheusExporterConfig read_prometheus_config(const core::ServerConfigurationBlock& block) {
    PrometheusExporterConfig config;
    if (const auto* listen = obs::first_argument(block, "endpoint_listen"))
        if (const auto* text = listen->as_string())
            if (auto parsed = parse_socket_address(*text))
                config.listen_address = *parsed;
    if (const auto* format = obs::first_argument(block, "endpoint_format"))
        if (const auto* text = format->as_string())
            config.format = *text;
    // Without this argument `auth_token` stays unset, which differs from the empty string an
    // interpolated token may resolve to.
    if (const auto* token = obs::first_argument(block, "endpoint_auth_token")) {
        if (const auto* text = token->as_string()) {
            config.auth_token = *text;
        } else if (const auto* parts = token->as_interpolated()) {
            // Only `env.` variables mean something here; one that is not set adds nothing, so
            // a missing secret leaves an empty token, which refuses every request.
            std::string resolved;
            // Parts are joined in order: the text "a-" followed by `env.KEY`, with KEY set to
            // "xyz", gives "a-xyz".
            for (const core::InterpolationPart& part : *parts) {
                if (part.kind == core::InterpolationPart::Kind::String)
                    resolved += part.text;
                else if (part.text.size() > 4 && part.text.compare(0, 4, "env.") == 0)
                    if (auto env =
                            http::environment_variable(std::string_view(part.text).substr(4)))
                        resolved += *env;
            }
            config.auth_token = std::move(resolved);
        }
    }
    if (const auto* native = obs::first_argument(block, "endpoint_native_histograms"))
        if (const bool* b = native->as_boolean())
            config.native_histograms = *b;
    config.baggage_rules = obs::read_metric_baggage_rules(block);
    return config;
}

std::string store_key(const PrometheusExporterConfig& config) {
    // Different spellings of one address share a key, since the text is made from the parsed form:
    // "[0:0:0:0:0:0:0:1]:8889" also yields "[::1]:8889". The token, native histograms and baggage
    // rules do not affect the key.
    return socket_address_text(config.listen_address) + "|" + config.format;
}

}  // namespace tarvex::prometheus
