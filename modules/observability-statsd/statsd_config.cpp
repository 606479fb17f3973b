/*
 * Turns one `observability` block into a StatsdExporterConfig and checks such a block. The reader
 * and the validator are independent: the reader replaces or skips what it cannot use, while the
 * validator is where the user hears about it. The validator stops at the first directive of the
 * wrong shape, but reports bad values as diagnostics on the context and goes on, so one pass can
 * report several.
 */
#include "modules/observability-statsd/statsd_config.hpp"

#include <fmt/format.h>

#include "core/directive_args.hpp"
#include "types/observability/baggage_config.hpp"

namespace tarvex::statsd {

namespace obs = observability;

namespace {

// The value kinds a directive accepts. `baggage` has no row because it is a block, not a single
// argument, and validate() checks it separately.
struct Directive {
    std::string_view name;
    bool text;  // String or InterpolatedString
    bool number;
    bool boolean;
};

constexpr Directive kDirectives[] = {
    {"host", true, false, false},
    {"port", false, true, false},
    {"prefix", true, false, false},
    {"datadog", false, false, true},
};

}  // namespace

StatsdExporterConfig read_statsd_config(const core::ServerConfigurationBlock& block) {
    StatsdExporterConfig config;
    if (const auto* host = obs::first_argument(block, "host"))
        if (const auto* text = host->as_string())
            config.host = *text;
    // The clamp comes before the cast, so a large number cannot wrap: 70000 becomes 65535 here,
    // where the bare cast would give 4464, and 0 becomes 1.
    if (const auto* port = obs::first_argument(block, "port"))
        if (const auto* n = port->as_number())
            config.port = static_cast<std::uint16_t>(std::clamp<std::int64_t>(*n, 1, 65535));
    // An empty prefix counts as none; otherwise build_statsd_line would start each name with a
    // lone ".".
    if (const auto* prefix = obs::first_argument(block, "prefix"))
        if (const auto* text = prefix->as_string(); text != nullptr && !text->empty())
            config.prefix = *text;
    if (const auto* datadog = obs::first_argument(block, "datadog"))
        if (const bool* b = datadog->as_boolean())
            config.datadog = *b;
    config.baggage_rules = obs::read_metric_baggage_rules(block);
    return config;
}

core::ValidationResult StatsdProviderValidator::validate(
    const core::ServerConfigurationBlock& block, core::ValidationContext& context) const {
    for (const auto& d : kDirectives) {
        if (auto checked = core::check_optional_single_argument(
                block, d.name, context,
                [&](const core::ServerConfigurationValue& arg) {
                    return (d.text && (arg.is_string() || arg.is_interpolated())) ||
                           (d.number && arg.is_number()) || (d.boolean && arg.is_boolean());
                });
            !checked)
            return checked;
    }

    if (block.has("baggage")) {
        if (auto checked = obs::validate_baggage_block(block, context); !checked)
            return checked;
        const auto* datadog = obs::first_argument(block, "datadog");
        // A missing `datadog`, one without a boolean, and `false` are all treated as off.
        const bool* on = datadog ? datadog->as_boolean() : nullptr;
        if (on == nullptr || !*on)
            obs::add_diagnostic(
                context, core::DiagnosticKind::BestPracticeViolation,
                "`baggage` promotion is configured but `datadog` is not enabled; promoted baggage "
                "keys are only emitted as DogStatsD tags, which require DogStatsD mode",
                block.find("baggage")->front().span);
    }

    // Tests the raw number, not the clamped one that read_statsd_config yields, so 70000 is
    // reported as written.
    if (const auto* port = obs::first_argument(block, "port"))
        if (const auto* n = port->as_number(); n != nullptr && (*n < 1 || *n > 65535))
            obs::add_diagnostic(
                context, core::DiagnosticKind::InvalidConfiguration,
                fmt::format("Invalid `port` value: must be between 1 and 65535, got {}", *n),
                port->span);

    if (const auto* prefix = obs::first_argument(block, "prefix"))
        if (const auto* text = prefix->as_string())
            for (char c : *text)
                if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == ':' ||
                    c == '@' || c == '|') {
                    // One diagnostic per prefix is enough: "my app:x" is reported for its space,
                    // and the loop ends before the colon.
                    obs::add_diagnostic(context, core::DiagnosticKind::InvalidConfiguration,
                                        fmt::format("Invalid `prefix` value: character `{}` is "
                                                    "not allowed in StatsD metric names",
                                                    c),
                                        prefix->span);
                    break;
                }
    return {};
}

}  // namespace tarvex::statsd
