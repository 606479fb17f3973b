/*
 * Plugs the static-file stages, their validator and the directive help into the server core. The
 * two validator hooks hand out one shared object, whereas stages are registered as factories that
 * make a new stage on each call. No hook here relies on another having run first.
 */
#include "modules/http-static/static_file_loader.hpp"

#include "modules/http-static/stages/directory_listing_stage.hpp"
#include "modules/http-static/stages/error_page_stage.hpp"
#include "modules/http-static/stages/static_file_stage.hpp"
#include "modules/http-static/static_file_validator.hpp"

namespace tarvex::http_static {

namespace {

// One validator serves the global block and every HTTP scope: it keeps nothing.
const std::shared_ptr<StaticFileValidator>& shared_validator() {
    // Built on the first call; concurrent first callers still get one object, as the language
    // guards this initialisation.
    static const auto validator = std::make_shared<StaticFileValidator>();
    return validator;
}

}  // namespace

void StaticFileModuleLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void StaticFileModuleLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle StaticFileModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // The order is stated from both sides, here and on `static_file` below. Change both together,
    // since reversing only one would make the constraints contradict each other.
    core::register_stage<http::HttpFileContext>(
        *registries, "directory_listing", {core::StageConstraint::before("static_file")},
        [] { return std::make_shared<DirectoryListingStage>(); });
    core::register_stage<http::HttpFileContext>(*registries, "static_file",
                                                {core::StageConstraint::after("directory_listing")},
                                                [] { return std::make_shared<StaticFileStage>(); });
    // Registered for the error context, not the file context, and with no ordering constraint.
    core::register_stage<http::HttpErrorContext>(*registries, "error_page", {},
                                                 [] { return std::make_shared<ErrorPageStage>(); });
    return registries;
}

void StaticFileModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    static_file_directive_docs(docs);
}

}  // namespace tarvex::http_static
