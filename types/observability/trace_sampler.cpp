/*
 * Turns a `trace_sampling` directive into a sampler and then decides, span start by span start,
 * whether to keep it. Validation and building both read the same configuration entry but do not
 * depend on each other: validation reports the first problem, while building skips what it cannot
 * read and keeps the defaults. The built sampler is plain data that `should_sample` only reads,
 * choosing by mode between a fixed answer, the remote parent's decision, a hash of the trace id
 * and attribute rules. The one table shared by the functions is constant, so a decision depends on
 * nothing but the sampler and the span.
 */
#include "types/observability/trace_sampler.hpp"

#include <xxhash.h>

#include <fmt/format.h>

namespace tarvex::observability {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;

struct ModeName {
    TraceSamplingMode mode;
    std::string_view name;
};
// Searched in both directions, by mode and by text, so one row serves parsing and printing. A mode
// without a row cannot be configured, and its name comes back empty. The error message in
// `validate_trace_sampling` spells the same names out by hand and has to change along with this
// table.
constexpr ModeName kModes[] = {
    {TraceSamplingMode::AlwaysOn, "always_on"},
    {TraceSamplingMode::AlwaysOff, "always_off"},
    {TraceSamplingMode::ParentBasedAlwaysOn, "parentbased_always_on"},
    {TraceSamplingMode::TraceIdRatio, "traceidratio"},
    {TraceSamplingMode::ParentBasedTraceIdRatio, "parentbased_traceidratio"},
    {TraceSamplingMode::AttributeBased, "attribute_based"},
};

// Folds "directive absent" and "directive present without entries" into one null, so callers need
// a single check. When a directive is repeated, the first entry wins. The pointer refers into
// `block` and is good only as long as the block is.
const ServerConfigurationDirectiveEntry* first_entry(const ServerConfigurationBlock& block,
                                                     std::string_view name) {
    const auto* entries = block.find(name);
    return entries == nullptr || entries->empty() ? nullptr : &entries->front();
}

// Null when the argument is missing or is not a string. The bounds check lets callers ask for an
// index without first looking at the argument count.
const std::string* plain_arg(const ServerConfigurationDirectiveEntry& entry, std::size_t i) {
    return i < entry.args.size() ? entry.args[i].as_string() : nullptr;
}

// Gives no rule when the entry is incomplete or its match type is unknown, and the caller then
// leaves it out. `rule exact http.method GET` becomes an Exact rule on `http.method` with the
// value `GET`; `rule exact http.method` gives nothing, since there is no value to compare with.
std::optional<SamplingRule> read_rule(const ServerConfigurationDirectiveEntry& entry) {
    const std::string* type = plain_arg(entry, 0);
    const std::string* attribute = plain_arg(entry, 1);
    if (type == nullptr || attribute == nullptr)
        return std::nullopt;
    if (*type == "exists")
        return SamplingRule{SamplingMatchType::Exists, *attribute, std::nullopt};
    if (*type != "exact" && *type != "prefix")
        return std::nullopt;
    const std::string* value = plain_arg(entry, 2);
    if (value == nullptr)
        return std::nullopt;
    return SamplingRule{*type == "exact" ? SamplingMatchType::Exact : SamplingMatchType::Prefix,
                        *attribute, *value};
}

// The order of the checks matters. A span without a trace context has no id to hash and is kept
// whatever the ratio, even 0. The two bounds are then settled without hashing, which also gives
// ratios outside 0 to 1 a defined result.
bool ratio_keeps(double ratio, const SpanStartEvent& span) {
    if (!span.trace_context)
        return true;
    if (ratio <= 0.0)
        return false;
    if (ratio >= 1.0)
        return true;
    // Strictly greater: with a ratio of 0.25, a fraction of 0.2 is kept and one of exactly 0.25 is
    // dropped. As the fraction is fixed per trace, a trace kept at 0.1 is also kept at any higher
    // ratio.
    return ratio > trace_id_sampling_fraction(span.trace_context->trace_id_view());
}

// Names may repeat among the span's attributes, so a value that does not match moves on to the
// next attribute instead of ending the search. A Prefix rule with `/api` matches `/api/v1` but not
// `/v1/api`.
bool rule_matches(const SamplingRule& rule, const SpanStartEvent& span) {
    for (const DynamicAttribute& attr : span.dynamic_attributes) {
        if (attr.name != rule.attribute)
            continue;
        if (rule.match_type == SamplingMatchType::Exists)
            return true;
        auto text = attribute_text(attr.value);
        // An attribute that has no text form can satisfy an Exists rule, handled above, but not a
        // comparison.
        if (!text || !rule.value)
            continue;
        if (rule.match_type == SamplingMatchType::Exact ? *text == *rule.value
                                                        : text->starts_with(*rule.value))
            return true;
    }
    return false;
}

// A remote parent is followed unless it said "not sampled"; an unknown flag counts as sampled.
bool remote_parent_keeps(const RemoteParent& parent) {
    return parent.sampled.value_or(true);
}

// Ties the message to the span of the offending entry, so that the error points at the nested
// directive and not at `trace_sampling` as a whole.
core::ValidationResult invalid(const ServerConfigurationDirectiveEntry& at, std::string message) {
    return core::validation_error(std::move(message), at.span);
}

// A missing `ratio` is valid, because the sampler then keeps its default of 1.0. Every repeated
// entry is checked, not just the first.
core::ValidationResult validate_ratio(const ServerConfigurationBlock& block) {
    const auto* entries = block.find("ratio");
    if (entries == nullptr)
        return {};
    for (const auto& e : *entries) {
        if (e.args.size() != 1)
            return invalid(
                e,
                "Invalid `ratio` directive: expected exactly 1 argument (a float between "
                "0.0 and 1.0)");
        const double* f = e.args.front().as_float();
        if (f == nullptr)
            return invalid(e, "Invalid `ratio` value: must be a float between 0.0 and 1.0");
        // Written as a negated range so that NaN is rejected too: both comparisons are false for
        // NaN, whereas `*f < 0.0 || *f > 1.0` would let it through.
        if (!(*f >= 0.0 && *f <= 1.0))
            return invalid(e, "Invalid `ratio` value: must be between 0.0 and 1.0");
    }
    return {};
}

// The argument count is checked first, which is what makes `front()` valid below. The count is
// then checked again per match type: `exists` takes 2 arguments, `exact` and `prefix` take 3, so
// `exact http.route` passes the first check and fails the second.
core::ValidationResult validate_rule(const ServerConfigurationDirectiveEntry& e) {
    const std::size_t n = e.args.size();
    if (n != 2 && n != 3)
        return invalid(e, fmt::format("Invalid `rule` directive: expected 2 or 3 arguments "
                                      "(match_type, attribute, [value]), got {}",
                                      n));
    const std::string* type = e.args.front().as_string();
    if (type == nullptr)
        return {};
    if (*type == "exact" || *type == "prefix") {
        if (n != 3)
            return invalid(e, fmt::format("Invalid `{}` rule: expected 3 arguments (match_type, "
                                          "attribute, value), got {}",
                                          *type, n));
    } else if (*type == "exists") {
        if (n != 2)
            return invalid(e, fmt::format("Invalid `exists` rule: expected 2 arguments "
                                          "(match_type, attribute), got {}",
                                          n));
    } else {
        return invalid(e, fmt::format("Invalid rule match type '{}': must be 'exact', 'prefix', "
                                      "or 'exists'",
                                      *type));
    }
    return {};
}

// Requires `entry.children` to be set, since it is dereferenced at once; the caller tests it
// before calling.
core::ValidationResult validate_attribute_block(const ServerConfigurationDirectiveEntry& entry,
                                                core::ValidationContext& context) {
    const ServerConfigurationBlock& block = *entry.children;
    if (const auto* actions = block.find("default_action")) {
        for (const auto& e : *actions) {
            if (e.args.size() != 1)
                return invalid(e,
                               "Invalid `default_action` directive: expected exactly 1 argument "
                               "('sample' or 'drop')");
            const std::string* s = e.args.front().as_string();
            if (s == nullptr)
                return invalid(e,
                               "Invalid `default_action` value: must be a string ('sample' or "
                               "'drop')");
            if (*s != "sample" && *s != "drop")
                return invalid(e, fmt::format("Invalid `default_action` value '{}': must be "
                                              "'sample' or 'drop'",
                                              *s));
        }
    } else {
        // Only a diagnostic is added here, so control goes on and the rules below are still
        // checked.
        context.diagnostics.push_back(core::ConfigurationDiagnostic{
            core::DiagnosticKind::BestPracticeViolation,
            "`attribute_based` sampling without explicit `default_action`; spans not matching "
            "any rule are silently dropped",
            context.scope, entry.span});
    }
    if (const auto* rules = block.find("rules")) {
        for (const auto& r : *rules) {
            if (!r.children)
                continue;
            const auto* list = r.children->find("rule");
            if (list == nullptr)
                continue;
            for (const auto& e : *list)
                if (auto checked = validate_rule(e); !checked)
                    return checked;
        }
    }
    return {};
}

}  // namespace

// The mode is settled first because it decides which nested directives are looked at. A mode that
// needs settings is still valid without a nested block, as the sampler's defaults then apply.
core::ValidationResult validate_trace_sampling(const ServerConfigurationDirectiveEntry& entry,
                                               core::ValidationContext& context) {
    const std::string* mode_text = plain_arg(entry, 0);
    if (mode_text == nullptr)
        return invalid(entry, "The `trace_sampling` directive requires a mode argument");
    auto mode = parse_trace_sampling_mode(*mode_text);
    if (!mode)
        return invalid(entry, fmt::format("Invalid trace sampling mode '{}': must be one of "
                                          "'always_on', 'always_off', 'parentbased_always_on', "
                                          "'traceidratio', 'parentbased_traceidratio', "
                                          "'attribute_based'",
                                          *mode_text));
    switch (*mode) {
        case TraceSamplingMode::TraceIdRatio:
        case TraceSamplingMode::ParentBasedTraceIdRatio:
            return entry.children ? validate_ratio(*entry.children) : core::ValidationResult{};
        case TraceSamplingMode::AttributeBased:
            return entry.children ? validate_attribute_block(entry, context)
                                  : core::ValidationResult{};
        // The remaining modes take no settings, so a nested block under them is not examined.
        default:
            return {};
    }
}

std::string_view trace_sampling_mode_name(TraceSamplingMode mode) {
    for (const auto& m : kModes)
        if (m.mode == mode)
            return m.name;
    // Reached only for a value that has no row in the table.
    return {};
}

// The comparison is exact and case-sensitive: `Always_On` is not a mode.
std::optional<TraceSamplingMode> parse_trace_sampling_mode(std::string_view text) {
    for (const auto& m : kModes)
        if (m.name == text)
            return m.mode;
    return std::nullopt;
}

// Starts from a default sampler and overwrites only what it can read, so an early return or an
// unreadable setting leaves the default in place. It does not rely on `validate_trace_sampling`
// having run.
TraceSampler build_trace_sampler(const ServerConfigurationDirectiveEntry& entry) {
    TraceSampler sampler;
    const std::string* mode_text = plain_arg(entry, 0);
    auto mode = mode_text ? parse_trace_sampling_mode(*mode_text) : std::nullopt;
    if (!mode)
        return sampler;
    sampler.mode = *mode;

    switch (sampler.mode) {
        case TraceSamplingMode::TraceIdRatio:
        case TraceSamplingMode::ParentBasedTraceIdRatio:
            // Each step down to the number may find nothing, and the ratio then stays 1.0. The
            // value is stored unclamped; `ratio_keeps` copes with values outside the range.
            if (entry.children)
                if (const auto* ratio = first_entry(*entry.children, "ratio"))
                    if (!ratio->args.empty())
                        if (const double* f = ratio->args.front().as_float())
                            sampler.ratio = *f;
            break;
        case TraceSamplingMode::AttributeBased:
            if (!entry.children)
                break;
            // Only `sample` changes anything. A missing action, `drop` or any other text leaves
            // the default, Drop.
            if (const auto* action = first_entry(*entry.children, "default_action"))
                if (const std::string* s = plain_arg(*action, 0); s && *s == "sample")
                    sampler.default_action = SamplingAction::Sample;
            if (const auto* rules = first_entry(*entry.children, "rules"); rules && rules->children)
                if (const auto* list = rules->children->find("rule"))
                    for (const auto& r : *list)
                        if (auto rule = read_rule(r))
                            sampler.rules.push_back(std::move(*rule));
            break;
        default:
            break;
    }
    return sampler;
}

double trace_id_sampling_fraction(std::string_view trace_id) {
    XXH64_hash_t hash = XXH3_64bits(trace_id.data(), trace_id.size());
    // The shift leaves 53 bits, as many as a double holds exactly, so the conversion does not
    // round and the result stays below 1. A hash of 2^63 becomes 2^52 after the shift, which gives
    // 0.5.
    return static_cast<double>(hash >> 11) / 9007199254740992.0;  // 2^53
}

bool should_sample(const TraceSampler& sampler, const SpanStartEvent& span) {
    switch (sampler.mode) {
        case TraceSamplingMode::AlwaysOn:
            return true;
        case TraceSamplingMode::AlwaysOff:
            return false;
        case TraceSamplingMode::TraceIdRatio:
            return ratio_keeps(sampler.ratio, span);
        case TraceSamplingMode::ParentBasedAlwaysOn:
            if (const auto* remote = std::get_if<RemoteParent>(&span.parent))
                return remote_parent_keeps(*remote);
            return true;
        case TraceSamplingMode::ParentBasedTraceIdRatio:
            if (const auto* remote = std::get_if<RemoteParent>(&span.parent))
                return remote_parent_keeps(*remote);
            // With a local parent the ratio is not applied again. It decides only for spans that
            // have neither a remote nor a local parent.
            if (std::holds_alternative<LocalParent>(span.parent))
                return true;
            return ratio_keeps(sampler.ratio, span);
        case TraceSamplingMode::AttributeBased:
            // One matching rule is enough, so the order of the rules does not change the answer.
            // Without rules, the default action decides for every span.
            for (const SamplingRule& rule : sampler.rules)
                if (rule_matches(rule, span))
                    return true;
            return sampler.default_action == SamplingAction::Sample;
    }
    // Reached only when the mode holds a value outside the enumeration; the span is then kept.
    return true;
}

}  // namespace tarvex::observability
