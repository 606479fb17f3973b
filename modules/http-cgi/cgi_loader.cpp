/*
 * Connects the CGI module to the server by adding its validator, its two stages and its directive
 * texts to the collections the caller passes in. No request is handled here. The methods share
 * only the validator object and do not depend on each other's order.
 */
#include "modules/http-cgi/cgi_loader.hpp"

#include "core/directive_doc.hpp"
#include "core/registries.hpp"
#include "modules/http-cgi/cgi_validator.hpp"
#include "modules/http-cgi/stages/cgi_stage.hpp"

namespace tarvex::http_cgi {

namespace {
// Built on the first call and then shared, so the general list and the `http` list hold the same
// object. Initialisation of a local static is thread-safe.
const std::shared_ptr<CgiValidator>& shared_validator() {
    static const auto validator = std::make_shared<CgiValidator>();
    return validator;
}
}  // namespace

void CgiModuleLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void CgiModuleLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle CgiModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // The constraints are read from a temporary stage, while the factory makes a new stage at each
    // call. The context type differs: file context here, request context for the inject stage
    // below.
    core::register_stage<http::HttpFileContext>(*registries, std::string(CgiStage::stage_name),
                                                CgiStage().constraints(),
                                                [] { return std::make_shared<CgiStage>(); });
    core::register_stage<http::HttpContext>(*registries, std::string(CgiInjectStage::stage_name),
                                            CgiInjectStage().constraints(),
                                            [] { return std::make_shared<CgiInjectStage>(); });
    return registries;
}

void CgiModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    // The `cgi` text carries this name and the three texts after it are filed under it, so one
    // constant keeps both uses equal.
    constexpr std::string_view parent = "http_cgi";
    core::add_directive_doc(
        docs, std::nullopt,
        {"cgi", "cgi [bool] | cgi { ... }",
         "This directive enables CGI execution and configures extension, interpreter, and "
         "environment settings.",
         core::kHttpProtocols, false, parent});
    core::add_directive_doc(docs, parent,
                            {"extension", "extension <.ext>",
                             "This directive registers a file extension as a CGI script handler.",
                             core::kHttpProtocols, false, std::nullopt});
    core::add_directive_doc(docs, parent,
                            {"interpreter", "interpreter <.ext> <command>...",
                             "This directive maps a file extension to a CGI interpreter command.",
                             core::kHttpProtocols, false, std::nullopt});
    core::add_directive_doc(docs, parent,
                            {"environment", "environment <name> <value>",
                             "This directive sets a CGI environment variable.",
                             core::kHttpProtocols, false, std::nullopt});
}

}  // namespace tarvex::http_cgi
