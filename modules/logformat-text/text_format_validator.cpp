/*
 * Runs the checks of the text format's three options in a fixed order and returns the first
 * failure, so directives after it are neither checked nor claimed.
 */
#include "modules/logformat-text/text_format_validator.hpp"

#include "core/directive_args.hpp"
#include "types/observability/log_formatter.hpp"

namespace tarvex::logformat_text {

namespace {

// An interpolated value is accepted too, because the formatter turns it into text when a line is
// written.
bool is_text(const core::ServerConfigurationValue& value) {
    return value.is_string() || value.is_interpolated();
}

core::ValidationResult validate_single_text(const core::ServerConfigurationBlock& block,
                                            core::ValidationContext& context,
                                            std::string_view directive) {
    // "Optional" covers both an absent directive and one written without an argument.
    return core::check_optional_single_argument(block, directive, context, is_text);
}

}  // namespace

core::ValidationResult TextFormatValidator::validate(const core::ServerConfigurationBlock& block,
                                                     core::ValidationContext& context) const {
    if (auto checked = observability::validate_log_fields_directive(block, context); !checked)
        return checked;
    if (auto checked = validate_single_text(block, context, "access_pattern"); !checked)
        return checked;
    return validate_single_text(block, context, "timestamp_format");
}

}  // namespace tarvex::logformat_text
