/*
 * Enters the `trace_id_header` feature into the server's registries: its validator, its stage and
 * the texts of its directives. One validator object goes into both the general list and the "http"
 * list, while stages come from a factory that builds a new object per call. The methods share
 * nothing else, so none depends on another having run first.
 */
#include "modules/http-traceid/trace_id_loader.hpp"

#include "core/registries.hpp"
#include "modules/http-traceid/stages/trace_id_stage.hpp"
#include "modules/http-traceid/trace_id_validator.hpp"

namespace tarvex::http_traceid {

namespace {

const std::shared_ptr<TraceIdHeaderValidator>& shared_validator() {
    // Built on the first call and handed out by reference after that, so both registrations hold
    // the same object. Sharing works because the validator has no data members and its check is
    // const.
    static const auto validator = std::make_shared<TraceIdHeaderValidator>();
    return validator;
}

}  // namespace

void TraceIdModuleLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void TraceIdModuleLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle TraceIdModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // The temporary stage exists only to be asked for its constraints; the objects that serve
    // requests come from the lambda.
    core::register_stage<http::HttpContext>(*registries, std::string(TraceIdStage::stage_name),
                                            TraceIdStage().constraints(),
                                            [] { return std::make_shared<TraceIdStage>(); });
    return registries;
}

void TraceIdModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    // Joins the entries below: `trace_id_header` names this block as its own, and the two options
    // are filed under it, so the texts must stay equal.
    constexpr std::string_view block = "http_trace_id_header";
    core::add_directive_doc(
        docs, std::nullopt,
        {"trace_id_header", "trace_id_header [bool] | trace_id_header { ... }",
         "This directive enables or configures a custom trace ID header with reflection and name "
         "settings.",
         core::kHttpProtocols, false, block});
    core::add_directive_doc(
        docs, block,
        {"reflect_request", "reflect_request [bool]",
         "This directive enables reflecting the trace ID back in a response header.",
         core::kHttpProtocols, false, std::nullopt});
    core::add_directive_doc(docs, block,
                            {"header_name", "header_name <name>",
                             "This directive sets the custom header name for trace ID propagation.",
                             core::kHttpProtocols, false, std::nullopt});
}

}  // namespace tarvex::http_traceid
