/*
 * Plugs the module into the server's start-up. One validator object goes into both the general
 * validator list and the list for the "http" protocol, while each stage is registered under its
 * name with its ordering constraints and a factory that makes a new stage object on every call.
 */
#include "modules/http-response/http_response_loader.hpp"

#include "core/registries.hpp"
#include "modules/http-response/early_hints_stage.hpp"
#include "modules/http-response/http_response_stage.hpp"
#include "modules/http-response/response_validator.hpp"

namespace tarvex::http_response {

namespace {

// The static is built on the first call and its initialisation is thread-safe, so both lists hold
// the same object.
const std::shared_ptr<ResponseValidator>& shared_validator() {
    static const auto validator = std::make_shared<ResponseValidator>();
    return validator;
}

}  // namespace

void HttpResponseLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void HttpResponseLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle HttpResponseLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // The temporary stage exists only to be asked for its constraints.
    core::register_stage<http::HttpContext>(*registries, "http_response",
                                            HttpResponseStage().constraints(),
                                            [] { return std::make_shared<HttpResponseStage>(); });
    core::register_stage<http::HttpContext>(*registries, "early_hints",
                                            EarlyHintsStage().constraints(),
                                            [] { return std::make_shared<EarlyHintsStage>(); });
    return registries;
}

void HttpResponseLoader::directive_docs(core::DirectiveDocs& docs) {
    response_directive_docs(docs);
}

}  // namespace tarvex::http_response
