/*
 * Vets the `set_var` and `log_field` directives of a configuration block and turns a malformed one
 * into an error with a message and a span. validate gives core::check_each_entry a directive name
 * and the function that judges one entry of it. For `set_var` that function looks at the arguments
 * first and then, if the entry has a block, passes it on to check_set_var_block. An empty
 * ValidationResult means success, and a failed one is handed up unchanged. No state is kept
 * between calls.
 */
#include "modules/http-variables/variables_validator.hpp"

#include <fmt/format.h>

#include "core/directive_args.hpp"
#include "core/layered_configuration.hpp"
#include "types/http/regex.hpp"

namespace tarvex::http_variables {

namespace {

using Block = core::ServerConfigurationBlock;
using Entry = core::ServerConfigurationDirectiveEntry;
using core::is_scalar_value;
using core::sorted_directive_names;
using core::validation_error;
using core::ValidationResult;

// Names are visited in the order sorted_directive_names gives, so the fault reported first follows
// the names and not their places in the configuration. A repeated sub-directive is not refused:
// each of its entries is checked by itself.
ValidationResult check_set_var_block(const Block& block) {
    for (std::string_view name : sorted_directive_names(block)) {
        if (name != "value" && name != "case_insensitive" && name != "negate") {
            return validation_error(
                fmt::format("Invalid `set_var` — unknown sub-directive `{}` inside set_var block "
                            "(recognized: value, case_insensitive, negate)",
                            name),
                core::directive_span(block, name));
        }
        // The name came from this same block, so find has entries to give and its result is
        // dereferenced without a test.
        for (const Entry& entry : *block.find(name)) {
            const auto span = core::directive_entry_span(entry);
            if (name == "value") {
                if (entry.args.size() != 1) {
                    return validation_error(
                        fmt::format("Invalid `value` inside set_var block — must have exactly one "
                                    "argument, got {}",
                                    entry.args.size()),
                        span);
                }
                if (is_scalar_value(entry.args[0])) {
                    return validation_error(
                        "Invalid `value` inside set_var block — the value must be a string", span);
                }
            } else if (ValidationResult result = core::check_boolean_option(entry, name, "set_var");
                       !result) {
                // Only `case_insensitive` and `negate` get this far, since other names were turned
                // away at the top of the loop.
                return result;
            }
        }
    }
    return {};
}

ValidationResult check_set_var(const Entry& entry) {
    const auto span = core::directive_entry_span(entry);
    // The count has to be settled first: the loop and the pattern check below index args[0] to
    // args[2] with no test of their own.
    if (entry.args.size() != 3) {
        return validation_error(
            fmt::format("Invalid `set_var` — must have exactly three arguments (source, regex, "
                        "variable), got {}",
                        entry.args.size()),
            span);
    }
    static constexpr std::string_view roles[] = {"source", "regex", "variable"};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!entry.args[i].is_string() && !entry.args[i].is_interpolated()) {
            return validation_error(
                fmt::format("Invalid `set_var` — the {} argument must be a string", roles[i]),
                span);
        }
    }
    // Only a pattern that as_string yields as text can be compiled here. For any other the check
    // is passed over and a bad expression is not reported at this point.
    if (const std::string* pattern = entry.args[1].as_string()) {
        if (auto compiled = http::check_pattern(*pattern); !compiled) {
            // The error points at the pattern itself when that argument has a span, and otherwise
            // at the whole entry.
            return validation_error(
                fmt::format("Invalid `set_var` — failed to compile regular expression: {}",
                            compiled.error().message()),
                entry.args[1].span ? entry.args[1].span : span);
        }
    }
    if (entry.children) {
        return check_set_var_block(*entry.children);
    }
    return {};
}

ValidationResult check_log_field(const Entry& entry) {
    const auto span = core::directive_entry_span(entry);
    if (entry.args.size() != 2) {
        return validation_error(
            fmt::format("Invalid `log_field` — must have exactly two arguments (field name and "
                        "source), got {}",
                        entry.args.size()),
            span);
    }
    // The test works by exclusion, unlike the one for `set_var` arguments: whatever
    // is_scalar_value does not claim is let through.
    if (is_scalar_value(entry.args[0])) {
        return validation_error("Invalid `log_field` — the field name must be a string", span);
    }
    if (is_scalar_value(entry.args[1])) {
        return validation_error(
            "Invalid `log_field` — the source must be a string or interpolated string", span);
    }
    return {};
}

}  // namespace

ValidationResult VariablesValidator::validate(const Block& block,
                                              core::ValidationContext& context) const {
    if (ValidationResult result = core::check_each_entry(block, "set_var", context, check_set_var);
        !result) {
        return result;
    }
    return core::check_each_entry(block, "log_field", context, check_log_field);
}

}  // namespace tarvex::http_variables
