/*
 * Checks each `dynamic_compressed` entry of a block in order and returns an error for the first
 * bad one, carrying that entry's span.
 */
#include "modules/http-compression/compression_validator.hpp"

#include "core/directive_args.hpp"
#include "core/layered_configuration.hpp"

namespace tarvex::http_compression {

core::ValidationResult DynamicCompressionValidator::validate(
    const core::ServerConfigurationBlock& block, core::ValidationContext& context) const {
    const auto* entries = block.find("dynamic_compressed");
    // A block without the directive is valid, and nothing is marked as handled.
    if (entries == nullptr)
        return {};
    context.mark_handled("dynamic_compressed");
    for (const core::ServerConfigurationDirectiveEntry& entry : *entries) {
        const auto span = core::directive_entry_span(entry);
        if (entry.args.size() > 1) {
            return core::validation_error(
                core::argument_count_message("dynamic_compressed", 1, entry.args.size()), span);
        }
        // A bare `dynamic_compressed` passes too; the 0 is the index of the one argument allowed.
        if (entry.args.size() == 1 && !entry.args[0].is_boolean())
            return core::validation_error(core::unnamed_argument_type_message(0), span);
    }
    return {};
}

}  // namespace tarvex::http_compression
