/*
 * Checks the `scgi` directive and hooks SCGI support into the registries.
 * `ScgiValidator::validate` checks the shape of each entry itself and leaves environment entries
 * and the backend address to helpers from `http_cgi`. `ScgiModuleLoader` adds one validator object
 * to both validator lists, registers a factory for `ScgiStage` and supplies the directive docs.
 */
#include "modules/http-scgi/scgi_loader.hpp"

#include "core/diagnostics.hpp"
#include "core/directive_args.hpp"
#include "core/directive_doc.hpp"
#include "core/layered_configuration.hpp"
#include "core/registries.hpp"
#include "modules/http-cgi/cgi_validator.hpp"
#include "modules/http-scgi/scgi_stage.hpp"

namespace tarvex::http_scgi {

using core::validation_error;

namespace {
// `validate` hands this list to `report_unused_subdirectives`, so a new subdirective must be added
// here as well as checked there.
constexpr std::string_view kKnown[] = {"backend", "environment"};
// The local static is built on the first call, which C++ makes thread-safe, and both register
// methods hand out this one object.
const std::shared_ptr<ScgiValidator>& shared_validator() {
    static const auto validator = std::make_shared<ScgiValidator>();
    return validator;
}
}  // namespace

core::ValidationResult ScgiValidator::validate(const core::ServerConfigurationBlock& block,
                                               core::ValidationContext& context) const {
    const auto* entries = block.find("scgi");
    if (entries == nullptr)
        return {};
    context.mark_handled("scgi");
    // Stands in for the child block of an entry that has none, so the lookups below need no null
    // check.
    static const core::ServerConfigurationBlock empty;
    for (const auto& entry : *entries) {
        const auto span = core::directive_entry_span(entry);
        // An entry may have no argument at all; `args[0]` is read below only when there is exactly
        // one.
        if (entry.args.size() >= 2) {
            return validation_error(core::argument_count_message("scgi", 1, entry.args.size()),
                                    span);
        }
        if (entry.args.size() == 1 && !entry.args[0].is_string() && !entry.args[0].is_boolean()) {
            return validation_error(core::unnamed_argument_type_message(0), span);
        }
        const auto& sub = entry.children ? *entry.children : empty;
        if (const auto* list = sub.find("backend")) {
            for (const auto& e : *list) {
                const auto at = core::directive_entry_span(e);
                if (e.args.size() != 1) {
                    return validation_error(core::subdirective_argument_count_message(
                                                "scgi", "backend", 1, e.args.size()),
                                            at);
                }
                if (!e.args[0].is_string() && !e.args[0].is_interpolated()) {
                    return validation_error(
                        core::subdirective_argument_type_message("scgi", "backend", 0), at);
                }
            }
        }
        if (const auto* list = sub.find("environment")) {
            for (const auto& e : *list) {
                if (auto checked = http_cgi::check_environment_entry("scgi", e); !checked)
                    return checked;
            }
        }
        // Comes after the type checks, so an entry gets here only if its own argument, when
        // present, is a string or boolean and its `backend` values are strings or interpolated.
        if (auto checked = http_cgi::check_backend_address("scgi", "SCGI", entry); !checked)
            return checked;
        // Reached only by entries that passed every check above, and it does not change the
        // result.
        core::report_unused_subdirectives(sub, kKnown, context);
    }
    return {};
}

void ScgiModuleLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void ScgiModuleLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle ScgiModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // A temporary stage is built just to read its constraints; the factory makes a new stage on
    // each call. The handle passed in is returned once the stage has been registered through it.
    core::register_stage<http::HttpContext>(*registries, std::string(ScgiStage::stage_name),
                                            ScgiStage().constraints(),
                                            [] { return std::make_shared<ScgiStage>(); });
    return registries;
}

void ScgiModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    // This text is the last field of the `scgi` doc and the second argument for its two
    // subdirectives, so all three must keep using the same value.
    constexpr std::string_view parent = "http_scgi";
    core::add_directive_doc(docs, std::nullopt,
                            {"scgi", "scgi <url> | scgi { ... }",
                             "This directive enables SCGI proxying with backend and environment "
                             "settings.",
                             core::kHttpProtocols, false, parent});
    core::add_directive_doc(docs, parent,
                            {"backend", "backend <url>",
                             "This directive specifies the SCGI backend URL (tcp:// or unix://).",
                             core::kHttpProtocols, false, std::nullopt});
    core::add_directive_doc(docs, parent,
                            {"environment", "environment <name> <value>",
                             "This directive sets an SCGI environment variable.",
                             core::kHttpProtocols, false, std::nullopt});
}

}  // namespace tarvex::http_scgi
