/*
 * Validates the two buffer size directives of a configuration block in two passes, the first for
 * argument count and type, the second for sign. The first error found ends the validation.
 */
#include "modules/http-buffer/buffer_validator.hpp"

#include "core/directive_args.hpp"
#include "core/layered_configuration.hpp"

namespace tarvex::http_buffer {

namespace {
constexpr std::string_view directives[] = {"buffer_request", "buffer_response"};
}

core::ValidationResult BufferValidator::validate(const core::ServerConfigurationBlock& block,
                                                 core::ValidationContext& context) const {
    // Both directives go through this pass before any sign is checked: with `buffer_request -1`
    // and a text value for `buffer_response`, the type error is the one reported.
    for (std::string_view name : directives) {
        const auto* entries = block.find(name);
        if (entries == nullptr) {
            continue;
        }
        context.mark_handled(name);
        for (const auto& entry : *entries) {
            if (entry.args.size() == 1 && !entry.args[0].is_number()) {
                return core::validation_error(core::unnamed_argument_type_message(0),
                                              core::directive_entry_span(entry));
            }
            if (entry.args.size() > 1) {
                return core::validation_error(
                    core::argument_count_message(name, 1, entry.args.size()),
                    core::directive_entry_span(entry));
            }
        }
    }
    for (std::string_view name : directives) {
        const auto* entries = block.find(name);
        if (entries == nullptr) {
            continue;
        }
        for (const auto& entry : *entries) {
            // An entry without arguments is accepted here, and effective_buffer_size passes over a
            // layer whose last entry is one.
            const std::int64_t* size = entry.args.empty() ? nullptr : entry.args[0].as_number();
            if (size != nullptr && *size < 0) {
                return core::validation_error(
                    "HTTP request/response buffer sizes must not be negative",
                    core::directive_entry_span(entry));
            }
        }
    }
    return {};
}

}  // namespace tarvex::http_buffer
