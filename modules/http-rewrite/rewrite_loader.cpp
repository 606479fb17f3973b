/*
 * Registers the rewrite module's validator, stage and directive documentation with the server's
 * registries.
 */
#include "modules/http-rewrite/rewrite_loader.hpp"

#include "core/registries.hpp"
#include "modules/http-rewrite/rewrite_stage.hpp"
#include "modules/http-rewrite/rewrite_validator.hpp"

namespace tarvex::http_rewrite {

namespace {

// The validator is built on the first call, which C++ makes thread-safe, and both validator lists
// then share that one object.
const std::shared_ptr<RewriteValidator>& shared_validator() {
    static const auto validator = std::make_shared<RewriteValidator>();
    return validator;
}

}  // namespace

void RewriteModuleLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void RewriteModuleLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle RewriteModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // The temporary stage exists only to be asked for its constraints; the lambda creates a new
    // stage each time it is called.
    core::register_stage<http::HttpContext>(*registries, "rewrite", RewriteStage().constraints(),
                                            [] { return std::make_shared<RewriteStage>(); });
    return registries;
}

void RewriteModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    rewrite_directive_docs(docs);
}

}  // namespace tarvex::http_rewrite
