/*
 * Plugs dynamic compression into the server's registries: the validators, the stage registry and
 * the directive documentation. Both validator hooks hand out one shared object, while the stage
 * registry gets a factory that makes a new stage on each call. No request is judged here; the
 * stage reads the directive's value itself.
 */
#include "modules/http-compression/compression_loader.hpp"

#include "modules/http-compression/compression_validator.hpp"
#include "modules/http-compression/stages/dynamic_compression_stage.hpp"

namespace tarvex::http_compression {

namespace {

const std::shared_ptr<DynamicCompressionValidator>& shared_validator() {
    // Built on the first call and then reused; sharing it works because the validator holds no
    // state and validate() is const.
    static const auto validator = std::make_shared<DynamicCompressionValidator>();
    return validator;
}

}  // namespace

void DynamicCompressionModuleLoader::register_validators(
    core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void DynamicCompressionModuleLoader::register_protocol_validators(
    core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle DynamicCompressionModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // A temporary stage supplies the constraints, so the ordering rules are written only in the
    // stage class.
    core::register_stage<http::HttpContext>(
        *registries, "dynamic_compression", DynamicCompressionStage().constraints(),
        [] { return std::make_shared<DynamicCompressionStage>(); });
    return registries;
}

void DynamicCompressionModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    core::add_directive_doc(
        docs, std::nullopt,
        core::DirectiveDoc{"dynamic_compressed", "dynamic_compressed [bool]",
                           "This directive enables on-the-fly compression for dynamic responses "
                           "using Zstandard, Brotli, gzip, or Deflate.",
                           core::kHttpProtocols, false, std::nullopt});
}

}  // namespace tarvex::http_compression
