#include "modules/http-replace/replace_loader.hpp"

#include "modules/http-replace/replace_validator.hpp"
#include "modules/http-replace/stages/replace_stage.hpp"

namespace tarvex::http_replace {

namespace {

const std::shared_ptr<ReplaceValidator>& shared_validator() {
    static const auto validator = std::make_shared<ReplaceValidator>();
    return validator;
}

using core::http_directive::doc;

}  // namespace

void ReplaceModuleLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void ReplaceModuleLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle ReplaceModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    core::register_stage<http::HttpContext>(*registries, "replace", ReplaceStage().constraints(),
                                            [] { return std::make_shared<ReplaceStage>(); });
    return registries;
}

void ReplaceModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    core::add_directive_doc(docs, std::nullopt,
                            doc("replace", "replace <search> <replacement> { ... }",
                                "This directive replaces byte sequences in response bodies with "
                                "optional once flag.",
                                "http_replace"));
    core::add_directive_doc(docs, "http_replace",
                            doc("once", "once [bool]",
                                "This directive limits replacement to the first occurrence only."));
    core::add_directive_doc(docs, std::nullopt,
                            doc("replace_last_modified", "replace_last_modified [bool]",
                                "This directive enables replacement of the Last-Modified header."));
    core::add_directive_doc(
        docs, std::nullopt,
        doc("replace_filter_types", "replace_filter_types <mime-type>...",
            "This directive restricts replacement to responses with specified MIME types."));
}

}  // namespace tarvex::http_replace
