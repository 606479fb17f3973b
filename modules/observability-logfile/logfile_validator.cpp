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
        bool path;
    };
    static constexpr Directive directives[] = {
        {"access_log", true}, {"access_log_rotate_size", false}, {"access_log_rotate_keep", false},
        {"error_log", true},  {"error_log_rotate_size", false},  {"error_log_rotate_keep", false},
    };
    for (const Directive& d : directives) {
        const auto* entries = block.find(d.name);
        if (entries == nullptr)
            continue;
        context.mark_handled(d.name);
        for (const auto& entry : *entries) {
            if (entry.args.size() >= 2)
                return core::validation_error(
                    core::argument_count_message(d.name, 1, entry.args.size()), entry.span);
            if (entry.args.size() == 1) {
                const auto& arg = entry.args[0];
                bool ok = d.path ? (arg.is_string() || arg.is_interpolated()) : arg.is_number();
                if (!ok)
                    return core::validation_error(core::unnamed_argument_type_message(0),
                                                  entry.span);
            }
        }
    }
    return {};
}

}  // namespace tarvex::logfile
