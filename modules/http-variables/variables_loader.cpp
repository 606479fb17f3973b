/*
 * Enters the `set_var` and `log_field` feature into the server's registries: a validator for the
 * "http" protocol, the variables stage and the texts of the directives. The validator is created
 * at registration and the stages by a factory, so this loader holds no objects itself. The methods
 * do not rely on one another's order.
 */
#include "modules/http-variables/variables_loader.hpp"

#include "core/registries.hpp"
#include "modules/http-variables/stages/variables_stage.hpp"
#include "modules/http-variables/variables_validator.hpp"

namespace tarvex::http_variables {

void VariablesModuleLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(std::make_shared<VariablesValidator>());
}

core::TypedRegistriesHandle VariablesModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // The first stage object is a temporary that only supplies the ordering constraints; the
    // lambda builds a new one whenever it is called.
    core::register_stage<http::HttpContext>(*registries, std::string(VariablesStage::stage_name),
                                            VariablesStage().constraints(),
                                            [] { return std::make_shared<VariablesStage>(); });
    return registries;
}

void VariablesModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    // Ties the options to their directive: `set_var` passes this name as its block, and `value`,
    // `case_insensitive` and `negate` are filed under it. A different text in one place would
    // break that link.
    constexpr std::string_view block = "http_set_var";
    using core::http_directive::doc;
    core::add_directive_doc(
        docs, std::nullopt,
        doc("set_var", "set_var <source> <regex> <variable> { ... }",
            "This directive extracts values from request fields using regex and assigns them to "
            "custom variables with optional value, case_insensitive, and negate options.",
            block));
    // No block name is passed here, as `log_field` takes its two arguments and has no options of
    // its own.
    core::add_directive_doc(
        docs, std::nullopt,
        doc("log_field", "log_field <name> <source>",
            "This directive defines a custom log field by extracting data from request or "
            "response sources."));
    core::add_directive_doc(
        docs, block,
        doc("value", "value <string>",
            "This directive sets the variable value returned when set_var matches."));
    core::add_directive_doc(
        docs, block,
        doc("case_insensitive", "case_insensitive [bool]",
            "This directive enables case-insensitive regex matching for set_var."));
    core::add_directive_doc(
        docs, block,
        doc("negate", "negate [bool]", "This directive inverts the set_var match condition."));
}

}  // namespace tarvex::http_variables
