/*
 * Validates one observability block of the prometheus provider: argument kinds first, then the
 * token, the listen address and last the baggage rules. The first error ends the run and is
 * returned with the place it concerns. An endpoint open beyond loopback without a token adds only
 * a diagnostic, so such a block can still pass.
 */
#include "modules/observability-prometheus/prometheus_validator.hpp"

#include <fmt/format.h>

#include "core/directive_args.hpp"
#include "modules/observability-prometheus/prometheus_config.hpp"
#include "types/observability/baggage_config.hpp"

namespace tarvex::prometheus {

namespace obs = observability;
using Kind = core::ServerConfigurationValue::Kind;

namespace {

// The argument kinds one directive accepts: an argument passes when it has at least one of the
// kinds set to true.
struct EndpointDirective {
    std::string_view name;
    bool string;
    bool interpolated;
    bool boolean;
};

// Only the token may be interpolated; an address or a format must be a plain string, and native
// histograms take a boolean.
constexpr EndpointDirective kEndpointDirectives[] = {
    {"endpoint_listen", true, false, false},
    {"endpoint_format", true, false, false},
    {"endpoint_auth_token", true, true, false},
    {"endpoint_native_histograms", false, false, true},
};

bool is_loopback(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4())
        return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

}  // namespace

core::ValidationResult PrometheusProviderValidator::validate(
    const core::ServerConfigurationBlock& block, core::ValidationContext& context) const {
    for (const auto& d : kEndpointDirectives) {
        if (auto checked = core::check_optional_single_argument(
                block, d.name, context,
                [&](const core::ServerConfigurationValue& arg) {
                    return (d.string && arg.is_string()) ||
                           (d.interpolated && arg.is_interpolated()) ||
                           (d.boolean && arg.is_boolean());
                });
            !checked)
            return checked;
    }

    // A token written as an empty text would let every scraper in, or (as here) nobody.
    if (const auto* token = obs::first_argument(block, "endpoint_auth_token");
        token != nullptr && token->is_string() && token->as_string()->empty())
        return core::validation_error(
            "Invalid `endpoint_auth_token` value: the token must not be empty",
            block.find("endpoint_auth_token")->front().span);

    if (const auto* listen = obs::first_argument(block, "endpoint_listen");
        listen != nullptr && listen->is_string()) {
        auto address = parse_socket_address(*listen->as_string());
        if (!address)
            return core::validation_error(
                fmt::format("Invalid `endpoint_listen` value '{}': expected an IP address and "
                            "port, such as 127.0.0.1:8889 or [::1]:8889",
                            *listen->as_string()),
                block.find("endpoint_listen")->front().span);
        const auto* token = obs::first_argument(block, "endpoint_auth_token");
        // An interpolated token counts as configured, because only its kind is looked at here and
        // not the text it will yield.
        bool token_configured =
            token != nullptr &&
            ((token->is_string() && !token->as_string()->empty()) || token->is_interpolated());
        // Validation goes on after this diagnostic. Without a string `endpoint_listen` argument
        // the check does not run at all.
        if (!is_loopback(*address) && !token_configured)
            obs::add_diagnostic(
                context, core::DiagnosticKind::BestPracticeViolation,
                "`observability.prometheus.endpoint_listen` is not bound to a loopback address and "
                "no `endpoint_auth_token` is configured; the metrics endpoint is unauthenticated "
                "and should only be reachable through a trusted local or protected management "
                "path",
                listen->span);
    }

    return obs::validate_baggage_block(block, context);
}

}  // namespace tarvex::prometheus
