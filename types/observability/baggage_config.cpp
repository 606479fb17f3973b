/*
 * Reads the `baggage` block of an exporter's configuration into promotion rules and, separately,
 * checks it. The reader takes the first `baggage` entry and the first entry of each setting under
 * a key, passing over what it can't use, whereas the validator goes through every entry. Faults
 * reach the caller in two ways: a bad `attribute` is returned as an error and ends the check,
 * while other findings are collected in the validation context and the check goes on.
 */
#include "types/observability/baggage_config.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tarvex::observability {

namespace {

using core::DiagnosticKind;

// Folds an absent directive and one with an empty entry list into null, so callers need a single
// test. The pointer refers into the block and is good only as long as the block's entries are.
const core::ServerConfigurationDirectiveEntry* first_entry(
    const core::ServerConfigurationBlock& block, std::string_view name) {
    const auto* entries = block.find(name);
    return entries == nullptr || entries->empty() ? nullptr : &entries->front();
}

// No value means no cap, which is the result for a missing directive, one without arguments, and
// `false`.
std::optional<std::uint64_t> read_cap(const core::ServerConfigurationBlock& key_block) {
    const auto* value = first_argument(key_block, "max_distinct");
    if (value == nullptr)
        return std::nullopt;
    // Negative numbers are clamped before the cast, since the unsigned type can't hold them: -5
    // becomes 0, a cap that track_baggage_value answers by refusing every value.
    if (const auto* n = value->as_number())
        return *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
    if (const bool* b = value->as_boolean(); b != nullptr && !*b)
        return std::nullopt;
    // Any other argument, such as `true` or a string, still gets a bound rather than none.
    return 100;
}

// Checks `attribute` first, so its error returns before this block adds any finding to the
// context.
core::ValidationResult validate_key_block(const core::ServerConfigurationBlock& key_block,
                                          core::ValidationContext& context) {
    for (const auto& [name, entries] : *key_block.directives) {
        if (name == "attribute") {
            for (const auto& entry : entries) {
                if (entry.args.size() != 1)
                    return core::validation_error(
                        fmt::format("Invalid directive 'children': expected 1 argument(s) in "
                                    "'attribute' subdirective, got {}",
                                    entry.args.size()),
                        entry.span);
                if (!entry.args[0].is_string())
                    return core::validation_error(
                        "Invalid directive 'children': invalid type for 'attribute' "
                        "subdirective at position 0",
                        entry.span);
            }
        }
    }
    if (const auto* caps = key_block.find("max_distinct")) {
        for (const auto& entry : *caps) {
            if (entry.args.size() == 1) {
                const auto& arg = entry.args[0];
                const bool* b = arg.as_boolean();
                // `false` is the one boolean accepted; `true` is reported although read_cap gives
                // it a cap of 100.
                if (!arg.is_number() && !(b != nullptr && !*b))
                    add_diagnostic(context, DiagnosticKind::InvalidConfiguration,
                                   "Invalid `max_distinct` value: must be a number or `false`",
                                   entry.span);
            } else {
                add_diagnostic(context, DiagnosticKind::InvalidConfiguration,
                               "Invalid `max_distinct` directive: expected exactly 1 argument",
                               entry.span);
                // With no arguments there is nothing to look at below. With two or more the first
                // is still tested, so `max_distinct false 5` is reported both for its count and
                // for lifting the cap.
                if (entry.args.empty())
                    continue;
            }
            if (const bool* b = entry.args[0].as_boolean(); b != nullptr && !*b)
                add_diagnostic(context, DiagnosticKind::BestPracticeViolation,
                               "`max_distinct` set to `false`, high cardinality might be allowed.",
                               entry.span);
        }
    }
    // The rest in name order, so that the findings come out the same every time.
    std::vector<std::string_view> others;
    // The views point at the names held by the block's directives, which stay unchanged while they
    // are in use.
    for (const auto& [name, entries] : *key_block.directives)
        if (name != "attribute" && name != "max_distinct")
            others.push_back(name);
    std::sort(others.begin(), others.end());
    // The lookup can be dereferenced without a test because each name was just taken from this
    // same block.
    for (std::string_view name : others)
        for (const auto& entry : *key_block.find(name))
            add_diagnostic(context, DiagnosticKind::UnknownDirective,
                           fmt::format("`{}` is unused in the block", name), entry.span);
    return {};
}

}  // namespace

const core::ServerConfigurationValue* first_argument(const core::ServerConfigurationBlock& block,
                                                     std::string_view name) {
    const auto* entry = first_entry(block, name);
    return entry == nullptr || entry->args.empty() ? nullptr : &entry->args.front();
}

void add_diagnostic(core::ValidationContext& context, core::DiagnosticKind kind,
                    std::string message, const std::optional<core::ServerConfigurationSpan>& span) {
    // The scope is taken from the context at the time of the call, so it must be set before
    // validation begins.
    context.diagnostics.push_back({kind, std::move(message), context.scope, span});
}

std::vector<BaggagePromotionRule> read_metric_baggage_rules(
    const core::ServerConfigurationBlock& block) {
    std::vector<BaggagePromotionRule> rules;
    const auto* baggage = first_entry(block, "baggage");
    if (baggage == nullptr || !baggage->children)
        return rules;
    const auto* keys = baggage->children->find("key");
    if (keys == nullptr)
        return rules;
    // Rules keep the order of the configuration, and a repeated key gives several rules. That
    // order matters, as parse_baggage_header uses the first one that applies.
    for (const auto& key : *keys) {
        if (key.args.empty() || !key.args[0].is_string())
            continue;
        BaggagePromotionRule rule;
        rule.key = *key.args[0].as_string();
        rule.signals = std::set<BaggageSignal>{BaggageSignal::Metrics};
        if (key.children) {
            // An `attribute` that isn't a string leaves the field unset, and attribute_name() then
            // falls back to the key.
            if (const auto* attribute = first_argument(*key.children, "attribute");
                attribute != nullptr && attribute->is_string())
                rule.attribute = *attribute->as_string();
            rule.max_distinct = read_cap(*key.children);
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

core::ValidationResult validate_baggage_block(const core::ServerConfigurationBlock& block,
                                              core::ValidationContext& context) {
    const auto* baggage = block.find("baggage");
    if (baggage == nullptr)
        return {};
    // Marked as soon as the directive is present, even if no entry has a block to check.
    context.mark_handled("baggage");
    for (const auto& entry : *baggage) {
        if (!entry.children)
            continue;
        const auto* keys = entry.children->find("key");
        if (keys == nullptr)
            continue;
        for (const auto& key : *keys) {
            if (key.args.size() != 1) {
                add_diagnostic(context, DiagnosticKind::InvalidConfiguration,
                               fmt::format("Invalid `baggage key` directive: expected 1 argument "
                                           "(the baggage key name), got {}",
                                           key.args.size()),
                               key.span);
                // A key with the wrong argument count or type is reported and its own block left
                // unchecked; the next key is still examined.
                continue;
            }
            if (!key.args[0].is_string()) {
                add_diagnostic(context, DiagnosticKind::InvalidConfiguration,
                               "Invalid `baggage key` directive: argument must be a string",
                               key.span);
                continue;
            }
            // An error ends the whole validation, so later keys and `baggage` entries go
            // unchecked, but the findings added so far remain in the context.
            if (key.children)
                if (auto checked = validate_key_block(*key.children, context); !checked)
                    return checked;
        }
    }
    return {};
}

}  // namespace tarvex::observability
