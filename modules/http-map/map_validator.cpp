/*
 * Validates `map` directives from the outside in: the directive's own arguments first, then the
 * names inside its block, then the shape of each rule. Each helper returns an empty result on
 * success or the first error it meets, and its caller passes that error straight on. Errors carry
 * the source span of the offending entry, option or pattern where one is known. Argument counts
 * are checked before any argument is indexed, an order that must be kept when checks are added.
 */
#include "modules/http-map/map_validator.hpp"

#include <fmt/format.h>

#include "core/directive_args.hpp"
#include "core/layered_configuration.hpp"
#include "types/http/regex.hpp"

namespace tarvex::http_map {

namespace {

using Block = core::ServerConfigurationBlock;
using Entry = core::ServerConfigurationDirectiveEntry;
using core::is_scalar_value;
using core::sorted_directive_names;
using core::validation_error;
using core::ValidationResult;

// `exact` and `regex` share their shape: a pattern and a result, both texts.
ValidationResult check_rule(std::string_view kind, const Entry& entry) {
    const auto span = core::directive_entry_span(entry);
    // This count check must stay first, because the tests below index both arguments.
    if (entry.args.size() != 2) {
        return validation_error(
            fmt::format("Invalid `{}` inside map block — must have exactly two arguments (pattern "
                        "and result), got {}",
                        kind, entry.args.size()),
            span);
    }
    if (is_scalar_value(entry.args[0])) {
        return validation_error(
            fmt::format("Invalid `{}` inside map block — the pattern must be a string", kind),
            span);
    }
    if (is_scalar_value(entry.args[1])) {
        return validation_error(
            fmt::format("Invalid `{}` inside map block — the result must be a string", kind), span);
    }
    return {};
}

ValidationResult check_regex_rule(const Entry& entry) {
    // The shape check also guarantees that args[0] exists for the lines that follow.
    if (ValidationResult shape = check_rule("regex", entry); !shape) {
        return shape;
    }
    // Only a plain string can be compiled here; a pattern that passed the shape check without
    // being one skips this step.
    if (const std::string* pattern = entry.args[0].as_string()) {
        if (auto compiled = http::check_pattern(*pattern); !compiled) {
            return validation_error(
                fmt::format("Invalid `regex` inside map block — failed to compile regular "
                            "expression: {}",
                            compiled.error().message()),
                entry.args[0].span ? entry.args[0].span : core::directive_entry_span(entry));
        }
    }
    // The options block is optional, and a rule without it is complete.
    if (!entry.children) {
        return {};
    }
    const Block& options = *entry.children;
    // Going through the names in sorted order makes the reported error the same on every run when
    // several options are wrong.
    for (std::string_view name : sorted_directive_names(options)) {
        if (name != "case_insensitive") {
            return validation_error(
                fmt::format("Invalid `regex` inside map block — unknown option `{}` (recognized "
                            "options: case_insensitive)",
                            name),
                core::directive_span(options, name));
        }
        // Every occurrence is checked, although case_insensitive_option reads just the first one
        // when the rules are built.
        for (const Entry& option : *options.find(name)) {
            if (ValidationResult result = core::check_boolean_option(option, name, "regex");
                !result) {
                return result;
            }
        }
    }
    return {};
}

ValidationResult check_map_block(const Block& block) {
    for (std::string_view name : sorted_directive_names(block)) {
        // The name was taken from this very block, so the lookup finds an entry list to
        // dereference.
        const std::vector<Entry>& entries = *block.find(name);
        // Unknown names leave here, which is what lets the final else below treat whatever remains
        // as `regex`. A new sub-directive needs a branch there as well as a place in this
        // condition.
        if (name != "default" && name != "exact" && name != "regex") {
            return validation_error(
                fmt::format("Invalid `map` — unknown sub-directive `{}` inside map block "
                            "(recognized: default, exact, regex)",
                            name),
                core::directive_span(block, name));
        }
        for (const Entry& entry : entries) {
            ValidationResult result;
            if (name == "default") {
                const auto span = core::directive_entry_span(entry);
                // A block may hold several `default` entries, and each must pass even though
                // build_map_definition uses only the first.
                if (entry.args.size() != 1) {
                    result = validation_error(
                        fmt::format("Invalid `default` inside map block — must have exactly one "
                                    "argument (the default value), got {}",
                                    entry.args.size()),
                        span);
                } else if (is_scalar_value(entry.args[0])) {
                    result = validation_error(
                        "Invalid `default` inside map block — the value must be a string", span);
                }
            } else if (name == "exact") {
                result = check_rule("exact", entry);
            } else {
                result = check_regex_rule(entry);
            }
            if (!result) {
                return result;
            }
        }
    }
    return {};
}

}  // namespace

ValidationResult MapValidator::validate(const Block& block,
                                        core::ValidationContext& context) const {
    // Checks a single `map` entry; check_each_entry receives it as the callback for the "map"
    // directive.
    const auto check = [](const Entry& entry) -> ValidationResult {
        const auto span = core::directive_entry_span(entry);
        if (entry.args.size() != 2) {
            return validation_error(
                fmt::format("Invalid `map` — must have exactly two arguments (source variable and "
                            "destination variable), got {}",
                            entry.args.size()),
                span);
        }
        // The source may be interpolated: a plain string is later resolved as a variable name, an
        // interpolated one is rendered to text.
        if (!entry.args[0].is_string() && !entry.args[0].is_interpolated()) {
            return validation_error(
                "Invalid `map` — the source must be a plain string or interpolated string", span);
        }
        if (is_scalar_value(entry.args[1])) {
            return validation_error(
                "Invalid `map` — the destination variable name must be a string", span);
        }
        // A block must be present but may be empty. `map a d { }` passes, since check_map_block
        // then has no names to go through, while `map a d` fails here.
        if (!entry.children) {
            return validation_error(
                "Invalid `map` — a nested block with mapping entries is required", span);
        }
        return check_map_block(*entry.children);
    };
    return core::check_each_entry(block, "map", context, check);
}

}  // namespace tarvex::http_map
