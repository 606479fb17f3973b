/*
 * Connects the module to the server by adding its validator, its `headers` stage and its directive
 * records to the registries passed in.
 */
#include "modules/http-headers/headers_loader.hpp"

#include "modules/http-headers/headers_validator.hpp"
#include "modules/http-headers/stages/headers_stage.hpp"

namespace tarvex::http_headers {

namespace {

// Both validator lists get this one instance, created on first use and shared from then on.
const std::shared_ptr<HeadersValidator>& shared_validator() {
    static const auto validator = std::make_shared<HeadersValidator>();
    return validator;
}

}  // namespace

void HeadersModuleLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void HeadersModuleLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle HeadersModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // The constraint puts this stage ahead of `reverse_proxy`, and the factory makes a new stage
    // object on each call.
    core::register_stage<http::HttpContext>(*registries, "headers",
                                            {core::StageConstraint::before("reverse_proxy")},
                                            [] { return std::make_shared<HeadersStage>(); });
    return registries;
}

void HeadersModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    headers_directive_docs(docs);
}

}  // namespace tarvex::http_headers
