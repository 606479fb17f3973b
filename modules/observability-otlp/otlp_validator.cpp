/*
 * Checks an `otlp` block before its settings are used, returning the first error found and
 * collecting softer findings as diagnostics in the context. The checks go from the provider's
 * common part through the three signals, the exporter-wide options and finally the baggage keys,
 * each step running only if the earlier ones passed. Signal sub-directives are driven by tables
 * that pair a name with the argument type it takes, while the baggage rules are written out by
 * hand. Directives that are recognised get marked as handled in the context, and one later check
 * reads that mark back. Repeated entries are checked too, although the settings reader uses just
 * the first of most directives.
 */
#include "modules/observability-otlp/otlp_validator.hpp"

#include <fmt/format.h>

#include <array>

#include "core/layered_configuration.hpp"
#include "core/provider_validation.hpp"
#include "types/observability/baggage_config.hpp"

namespace tarvex::otlp {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;
using Kind = ServerConfigurationValue::Kind;

// Shared by the endpoint-like directives and `no_verification`, so the wording stays the same for
// both.
constexpr std::string_view kTypeMismatch =
    "Invalid directive: argument type mismatch at position 0";

// None accepted; one must be a string; more are a count error.
core::ValidationResult check_endpoint_like(std::string_view directive,
                                           const ServerConfigurationDirectiveEntry& entry) {
    // The count is tested before the type, so two arguments of the wrong type are reported as a
    // count error. An empty result means the entry passed.
    if (entry.args.size() >= 2)
        return core::validation_error(core::argument_count_message(directive, 1, entry.args.size()),
                                      core::directive_entry_span(entry));
    if (entry.args.size() == 1 && !entry.args.front().is_string())
        return core::validation_error(std::string(kTypeMismatch),
                                      core::directive_entry_span(entry));
    return {};
}

// The type class of a sub-directive's first argument; Flag also decides that the argument may be
// left out.
enum class ArgRule : std::uint8_t { String, Duration, Number, Flag };

// One table row. The name is a view, so it has to refer to text that lives as long as the table,
// as the literals below do.
struct SubDirective {
    std::string_view name;
    ArgRule rule;
};

bool accepts(ArgRule rule, Kind kind) {
    switch (rule) {
        case ArgRule::String:
            return kind == Kind::String;
        case ArgRule::Duration:
            // Durations may be written as text, whole numbers or fractions. Only the kind is
            // tested here, not whether a text can be read as a duration.
            return kind == Kind::String || kind == Kind::Number || kind == Kind::Float;
        case ArgRule::Number:
            return kind == Kind::Number;
        case ArgRule::Flag:
            return kind == Kind::Boolean;
    }
    // Reached only by a value outside the enumerators, which is then refused.
    return false;
}

// The order of rows is the order of checks, and so decides which of several errors is reported. A
// name missing from the table is diagnosed as unused, so a new sub-directive needs a row here as
// well as code that reads it.
constexpr std::array<SubDirective, 5> kLogsTracesChildren{{
    {"protocol", ArgRule::String},
    {"authorization", ArgRule::String},
    {"export_interval", ArgRule::Duration},
    {"export_batch_size", ArgRule::Number},
    {"gzip", ArgRule::Flag},
}};
// Metrics have a read_interval in place of export_interval and take no batch size; those two names
// inside a `metrics` block are reported as unused.
constexpr std::array<SubDirective, 6> kMetricsChildren{{
    {"protocol", ArgRule::String},
    {"authorization", ArgRule::String},
    {"read_interval", ArgRule::Duration},
    {"gzip", ArgRule::Flag},
    {"exemplars", ArgRule::Flag},
    {"native_histograms", ArgRule::Flag},
}};

// Points a diagnostic at the directive itself when its position is known, otherwise at the
// enclosing block given as `fallback`.
std::optional<core::ServerConfigurationSpan> first_entry_span(
    const std::vector<ServerConfigurationDirectiveEntry>& entries,
    const std::optional<core::ServerConfigurationSpan>& fallback) {
    if (!entries.empty())
        if (auto span = core::directive_entry_span(entries.front()))
            return span;
    return fallback;
}

// Works in two passes: the known names are checked first and can fail, then the names found in the
// block are compared with the table, which only adds diagnostics. A block with a type error
// therefore returns before any unknown name is reported.
template <std::size_t N>
core::ValidationResult check_signal_children(std::string_view signal,
                                             const ServerConfigurationBlock& children,
                                             const std::array<SubDirective, N>& accepted,
                                             core::ValidationContext& context) {
    for (const auto& sub : accepted) {
        const auto* entries = children.find(sub.name);
        if (!entries)
            continue;
        for (const auto& entry : *entries) {
            auto span = core::directive_entry_span(entry);
            // A flag may stand bare, so `gzip` alone passes, while `protocol` alone fails with
            // "got 0". Every other rule needs exactly one argument.
            if (sub.rule != ArgRule::Flag && entry.args.size() != 1)
                return core::validation_error(
                    fmt::format("Invalid directive '{}': expected 1 argument(s) in '{}' "
                                "subdirective, got {}",
                                signal, sub.name, entry.args.size()),
                    span);
            // The emptiness test is needed for bare flags, which have no front argument to look
            // at.
            if (!entry.args.empty() && !accepts(sub.rule, entry.args.front().kind()))
                return core::validation_error(
                    fmt::format("Invalid directive '{}': invalid type for '{}' subdirective at "
                                "position 0",
                                signal, sub.name),
                    span);
        }
        // The loop above has proved that each entry has exactly one argument of kind Number, so
        // front() and the dereferenced as_number() are valid here. The row occurs only in the logs
        // and traces table, hence just two messages. A value of 0 is refused and 1 is the smallest
        // that passes.
        if (sub.name == "export_batch_size") {
            // All entries are type-checked before any value is compared.
            for (const auto& entry : *entries)
                if (*entry.args.front().as_number() < 1)
                    return core::validation_error(
                        signal == "logs"
                            ? "Export batch size for OTLP logs cannot be smaller than 1"
                            : "Export batch size for OTLP traces cannot be smaller than 1",
                        core::directive_entry_span(entry));
        }
    }
    // Diagnoses once per name, not per entry: three uses of an unknown directive give one message,
    // placed at the first.
    for (const auto& [name, entries] : *children.directives) {
        bool known = false;
        for (const auto& sub : accepted)
            known = known || sub.name == name;
        if (!known)
            observability::add_diagnostic(context, core::DiagnosticKind::UnknownDirective,
                                          fmt::format("`{}` is unused in the block", name),
                                          first_entry_span(entries, children.span));
    }
    return {};
}

// An absent signal is fine and leaves the context untouched. An entry without an endpoint passes
// as well; read_signal_settings then yields no settings for that signal.
template <std::size_t N>
core::ValidationResult check_signal(std::string_view signal, const ServerConfigurationBlock& block,
                                    const std::array<SubDirective, N>& accepted,
                                    core::ValidationContext& context) {
    const auto* entries = block.find(signal);
    if (!entries)
        return {};
    // Marked before the entries are checked, so the directive counts as handled even if one of
    // them is wrong.
    context.mark_handled(signal);
    // An entry without a child block is checked against this empty one, which has no
    // sub-directives to complain about.
    static const ServerConfigurationBlock empty;
    for (const auto& entry : *entries) {
        if (auto ok = check_endpoint_like(signal, entry); !ok)
            return ok;
        if (auto ok = check_signal_children(signal, entry.children ? *entry.children : empty,
                                            accepted, context);
            !ok)
            return ok;
    }
    return {};
}

// For directives with at most one string argument and no sub-directives of interest. The mark set
// here is what validate later queries for `service_name`.
core::ValidationResult check_simple(std::string_view name, const ServerConfigurationBlock& block,
                                    core::ValidationContext& context) {
    const auto* entries = block.find(name);
    if (!entries)
        return {};
    context.mark_handled(name);
    for (const auto& entry : *entries)
        if (auto ok = check_endpoint_like(name, entry); !ok)
            return ok;
    return {};
}

// Changes only the bytes A to Z and ignores the locale, so UTF-8 text passes through otherwise
// intact.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

core::ValidationResult check_baggage(const ServerConfigurationBlock& block,
                                     core::ValidationContext& context) {
    const auto* baggage = block.find("baggage");
    if (!baggage)
        return {};
    context.mark_handled("baggage");
    for (const auto& entry : *baggage) {
        // A `baggage` entry without a block, or with a block without `key`, is accepted and
        // defines no rules.
        if (!entry.children)
            continue;
        const auto* keys = entry.children->find("key");
        if (!keys)
            continue;
        // Each key is checked completely, argument first and then its children, before the next
        // one, so the first faulty key in the block is the one reported.
        for (const auto& key : *keys) {
            auto key_span = core::directive_entry_span(key);
            if (key.args.size() != 1)
                return core::validation_error(
                    fmt::format("Invalid `baggage key` directive: expected 1 argument (the baggage "
                                "key name), got {};",
                                key.args.size()),
                    key_span);
            if (!key.args.front().is_string())
                return core::validation_error(
                    "Invalid `baggage key` directive: argument must be a string", key_span);
            if (!key.children)
                continue;
            const auto& c = *key.children;
            // The children are optional and may come in any order in the configuration; they are
            // checked in the fixed order attribute, signals, max_distinct.
            if (const auto* attributes = c.find("attribute"))
                for (const auto& a : *attributes) {
                    auto span = core::directive_entry_span(a);
                    if (a.args.size() != 1)
                        return core::validation_error(
                            fmt::format("Invalid directive 'children': expected 1 argument(s) in "
                                        "'attribute' subdirective, got {}",
                                        a.args.size()),
                            span);
                    if (!a.args.front().is_string())
                        return core::validation_error(
                            "Invalid directive 'children': invalid type for 'attribute' "
                            "subdirective at position 0",
                            span);
                }
            if (const auto* signals = c.find("signals"))
                for (const auto& s : *signals) {
                    auto span = core::directive_entry_span(s);
                    // Any number of names is allowed, including none: a bare `signals` passes and
                    // the reader then leaves the rule's default set of signals.
                    for (const auto& arg : s.args) {
                        const auto* text = arg.as_string();
                        if (!text)
                            return core::validation_error(
                                "Invalid `signals` value: must be a string", span);
                        // Names must match exactly, so "Traces" is refused, unlike `log_style`,
                        // whose value is compared without regard to case.
                        if (*text != "traces" && *text != "logs" && *text != "metrics")
                            return core::validation_error(
                                fmt::format("Invalid signal name '{}' in `baggage key` block: must "
                                            "be one of 'traces', 'logs', 'metrics'",
                                            *text),
                                span);
                    }
                }
            if (const auto* limits = c.find("max_distinct"))
                for (const auto& m : *limits) {
                    auto span = core::directive_entry_span(m);
                    if (m.args.size() != 1)
                        return core::validation_error(
                            "Invalid `max_distinct` directive: expected exactly 1 argument", span);
                    const auto& arg = m.args.front();
                    // Any whole number passes, even a negative one, which read_baggage_rules later
                    // raises to 0.
                    if (arg.is_number())
                        continue;
                    // `false` is allowed with a warning, whereas `true` falls through to the error
                    // below.
                    if (const bool* b = arg.as_boolean(); b && !*b) {
                        observability::add_diagnostic(
                            context, core::DiagnosticKind::BestPracticeViolation,
                            "`max_distinct` set to `false`, high cardinality might be allowed.",
                            span);
                        continue;
                    }
                    return core::validation_error(
                        "Invalid `max_distinct` value: must be a number or `false`", span);
                }
            for (const auto& [name, entries] : *c.directives)
                if (name != "attribute" && name != "signals" && name != "max_distinct")
                    observability::add_diagnostic(context, core::DiagnosticKind::UnknownDirective,
                                                  fmt::format("`{}` is unused in the block", name),
                                                  first_entry_span(entries, c.span));
        }
    }
    return {};
}

}  // namespace

core::ValidationResult OtlpProviderValidator::validate(const ServerConfigurationBlock& block,
                                                       core::ValidationContext& context) const {
    if (auto ok = core::validate_provider_subblock(block, context, "format", "logformat", "text");
        !ok)
        return ok;
    if (auto ok = check_signal("logs", block, kLogsTracesChildren, context); !ok)
        return ok;
    if (auto ok = check_signal("metrics", block, kMetricsChildren, context); !ok)
        return ok;
    if (auto ok = check_signal("traces", block, kLogsTracesChildren, context); !ok)
        return ok;
    // The exporter-wide credential, used by every signal without one of its own.
    if (auto ok = check_simple("authorization", block, context); !ok)
        return ok;
    if (auto ok = check_simple("service_name", block, context); !ok)
        return ok;
    // Must come after check_simple, which sets the mark tested here. The test asks whether the
    // directive occurs, not whether it has a value, so a bare `service_name` brings no warning.
    if (!context.is_handled("service_name"))
        observability::add_diagnostic(
            context, core::DiagnosticKind::BestPracticeViolation,
            "OTLP configured without an explicit `service_name`; data might be attributed "
            "incorrectly for multi-service environments",
            block.span);

    if (const auto* entries = block.find("no_verification")) {
        context.mark_handled("no_verification");
        // Only a bare `no_verification` or a boolean says what to do; a text such as "false"
        // would otherwise read as "switch verification off".
        for (const auto& entry : *entries)
            if (!entry.args.empty() && !entry.args.front().is_boolean())
                return core::validation_error(std::string(kTypeMismatch),
                                              core::directive_entry_span(entry));
        const auto& first = entries->front();
        // Null means a bare directive, since the loop above has refused every non-boolean first
        // argument.
        const bool* value = first.args.empty() ? nullptr : first.args.front().as_boolean();
        // Warns for the bare form and for `true`, the two that turn verification off; `false`
        // gives no warning. The first entry is judged because it is the one read_no_verification
        // uses.
        if (!(value && !*value))
            observability::add_diagnostic(
                context, core::DiagnosticKind::BestPracticeViolation,
                "`no_verification` disables TLS certificate verification for OTLP endpoints; use "
                "it only for testing or tightly controlled internal OpenTelemetry services",
                core::directive_entry_span(first));
    }

    // Stays false when `log_style` is absent or bare, matching the reader's Modern default.
    bool legacy = false;
    if (const auto* entries = block.find("log_style")) {
        context.mark_handled("log_style");
        for (const auto& entry : *entries)
            if (auto ok = check_endpoint_like("log_style", entry); !ok)
                return ok;
        // All entries are checked for count and type, but the value of the first alone decides the
        // style, as it does in read_otlp_settings.
        const auto& first = entries->front();
        if (!first.args.empty())
            if (const auto* text = first.args.front().as_string()) {
                // The lowered copy is used for comparing, while the error message quotes the text
                // as the user wrote it.
                std::string lower = lower_ascii(*text);
                if (lower != "legacy" && lower != "modern")
                    return core::validation_error(fmt::format(
                        "Invalid `log_style` value '{}': must be 'legacy' or 'modern'", *text));
                legacy = lower == "legacy";
            }
        if (legacy)
            observability::add_diagnostic(
                context, core::DiagnosticKind::BestPracticeViolation,
                "`log_style legacy` detected - OpenTelemetry logs may be harder to filter or "
                "aggregate",
                core::directive_entry_span(first));
    }
    // Needs the final value of `legacy`, so it has to follow the block above. It applies to a
    // missing `log_style` too: `format` on its own is an error, and only together with `log_style
    // legacy` does it pass.
    if (!legacy && block.has("format"))
        return core::validation_error(
            "The `format` directive would be ignored when `log_style` is `modern`");

    return check_baggage(block, context);
}

}  // namespace tarvex::otlp
