/*
 * Hooks the buffer module into the server's registries: one validator shared by the general and
 * the "http" lists, a stage registered with its ordering constraints and a factory, and the
 * documentation records of both directives.
 */
#include "modules/http-buffer/buffer_loader.hpp"

#include "core/directive_doc.hpp"
#include "core/registries.hpp"
#include "modules/http-buffer/buffer_stage.hpp"
#include "modules/http-buffer/buffer_validator.hpp"

namespace tarvex::http_buffer {

namespace {

const std::shared_ptr<BufferValidator>& shared_validator() {
    // Built on the first call and kept for the life of the process, so both registration methods
    // hand out the same object.
    static const auto validator = std::make_shared<BufferValidator>();
    return validator;
}

}  // namespace

void BufferModuleLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void BufferModuleLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle BufferModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // The temporary stage serves only to read the constraints; the factory makes a new stage at
    // each call.
    core::register_stage<http::HttpContext>(*registries, "buffer", BufferStage().constraints(),
                                            [] { return std::make_shared<BufferStage>(); });
    return registries;
}

void BufferModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    static constexpr core::DirectiveDoc records[] = {
        {"buffer_request", "buffer_request <size>",
         "This directive sets the request body buffer size in bytes. Disabled by default.",
         core::kHttpProtocols, false, std::nullopt},
        {"buffer_response", "buffer_response <size>",
         "This directive sets the response body buffer size in bytes. Disabled by default.",
         core::kHttpProtocols, false, std::nullopt},
    };
    // The records are constants, and nullopt is passed with each one in place of a value.
    for (const core::DirectiveDoc& record : records) {
        core::add_directive_doc(docs, std::nullopt, record);
    }
}

}  // namespace tarvex::http_buffer
