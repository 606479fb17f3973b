/*
 * Hooks the JSON error feature into the server: one shared validator goes to the validator list
 * and to the `http` protocol list, a stage factory goes to the registries, and the directive
 * documentation is added. The loader methods share no state except that validator, which is
 * created on first use.
 */
#include "modules/http-jsonerror/json_error_loader.hpp"

#include "modules/http-jsonerror/json_error_validator.hpp"
#include "modules/http-jsonerror/stages/json_error_stage.hpp"

namespace tarvex::http_jsonerror {

namespace {

// The static is built once, on the first call, and both registrations add a pointer to that same
// object. This suits a validator with no fields of its own and a const `validate`.
const std::shared_ptr<JsonErrorValidator>& shared_validator() {
    static const auto validator = std::make_shared<JsonErrorValidator>();
    return validator;
}

using core::http_directive::doc;

}  // namespace

void JsonErrorModuleLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void JsonErrorModuleLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle JsonErrorModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // Name and constraint repeat what `JsonErrorStage` returns from `name()` and `constraints()`;
    // change both places together.
    core::register_stage<http::HttpErrorContext>(*registries, "json_error",
                                                 {core::StageConstraint::before("error_page")},
                                                 [] { return std::make_shared<JsonErrorStage>(); });
    return registries;
}

void JsonErrorModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    core::add_directive_doc(
        docs, std::nullopt,
        doc("json_errors", "json_errors [bool] | json_errors { ... }",
            "This directive enables JSON error responses with optional format, type URI, and "
            "trace ID settings.",
            "http_json_errors"));
    static constexpr core::DirectiveDoc children[] = {
        doc("format", "format <type>",
            "This directive sets the JSON error response format. Supported: problem, simple."),
        doc("type_uri", "type_uri <uri>",
            "This directive sets the type URI for RFC 9457 Problem Details error responses."),
        doc("trace_id", "trace_id [bool]",
            "This directive enables trace ID inclusion in JSON error responses."),
    };
    // The key here is the one given last in the parent's doc above, so rename both or neither.
    for (const core::DirectiveDoc& record : children)
        core::add_directive_doc(docs, "http_json_errors", record);
}

}  // namespace tarvex::http_jsonerror
