#include "modules/logformat-text/text_format_validator.hpp"

#include "core/directive_args.hpp"
#include "types/observability/log_formatter.hpp"

namespace tarvex::logformat_text {

namespace {

bool is_text(const core::ServerConfigurationValue& value) {
    return value.is_string() || value.is_interpolated();
}

core::ValidationResult validate_single_text(const core::ServerConfigurationBlock& block,
                                            core::ValidationContext& context,
                                            std::string_view directive) {
    const auto* entries = block.find(directive);
    if (entries == nullptr)
        return {};
    context.mark_handled(directive);
    for (const auto& entry : *entries) {
        if (entry.args.size() > 1)
            return core::validation_error(
                core::argument_count_message(directive, 1, entry.args.size()), entry.span);
        if (entry.args.size() == 1 && !is_text(entry.args[0]))
            return core::validation_error(core::unnamed_argument_type_message(0), entry.span);
    }
    return {};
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
