/*
 * Checks an observability block in two stages and returns the first error found. The `format` and
 * `error_format` subblocks go to the validators of their own categories, with "text" as the
 * provider name passed along for both. Then one table drives the check of the path and rotation
 * directives.
 */
#include "modules/observability-logfile/logfile_validator.hpp"

#include "core/directive_args.hpp"
#include "core/provider_validation.hpp"
#include "types/observability/log_formatter.hpp"

namespace tarvex::logfile {

namespace obs = observability;

core::ValidationResult validate_logfile_block(const core::ServerConfigurationBlock& block,
                                              core::ValidationContext& context) {
    if (auto checked = core::validate_provider_subblock(block, context, "format",
                                                        obs::kAccessLogFormatCategory, "text");
        !checked)
        return checked;
    if (auto checked = core::validate_provider_subblock(block, context, "error_format",
                                                        obs::kApplicationLogFormatCategory, "text");
        !checked)
        return checked;

    struct Directive {
        std::string_view name;
        // True for a directive that names a file, false for one that takes a number.
        bool path;
    };
    static constexpr Directive directives[] = {
        {"access_log", true}, {"access_log_rotate_size", false}, {"access_log_rotate_keep", false},
        {"error_log", true},  {"error_log_rotate_size", false},  {"error_log_rotate_keep", false},
    };
    for (const Directive& d : directives) {
        if (auto checked = core::check_optional_single_argument(
                block, d.name, context,
                [&](const core::ServerConfigurationValue& arg) {
                    // An interpolated path is accepted because its value is only known per record;
                    // the rotation settings have to be literal numbers, so the string "3" fails.
                    return d.path ? (arg.is_string() || arg.is_interpolated()) : arg.is_number();
                });
            !checked)
            return checked;
    }
    return {};
}

}  // namespace tarvex::logfile
