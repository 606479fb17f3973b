/*
 * Connects the `admin` directive to the module that serves it. For each configuration, load reads
 * the settings and hands them to one AdminApiModule kept in running_, which is added to the module
 * list and switches over when its start runs. Nothing in load touches the running listener, so an
 * error return leaves it as it was. The validator and the directive documentation are registered
 * separately and must name the same subdirectives that read_admin_settings reads.
 */
#include "modules/admin-api/admin_api_loader.hpp"

#include "core/logger.hpp"
#include "core/server_counters.hpp"
#include "modules/admin-api/admin_api_module.hpp"
#include "modules/admin-api/admin_api_validator.hpp"
#include "types/observability/observability_backends.hpp"

namespace tarvex::admin_api {

void AdminApiLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(std::make_shared<AdminApiValidator>());
}

Result<void> AdminApiLoader::load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                                  std::shared_ptr<const core::ServerConfiguration> configuration) {
    (void)core::server_counters();
    std::optional<AdminApiConfig> settings = read_admin_settings(*configuration->global_config);
    if (!settings) {
        // The running listener stops when this generation starts, not before: a generation
        // that fails to load leaves the API answering.
        if (running_ && running_->active()) {
            // An empty generation makes the next start cancel the listener and start no other. The
            // module has to be in the list for that start to happen; when the API is already off
            // there is nothing to stop, and no module is added.
            running_->prepare({});
            modules.push_back(running_);
        }
        return {};
    }
    // Resolved before prepare is called, so a failure here returns with the module's pending
    // generation unchanged.
    auto emitter = observability::resolve_observability_backends(*registries, *configuration);
    if (!emitter)
        return tl::unexpected(emitter.error());
    // Logged and not returned as an error: the configuration still loads, with an empty token. Two
    // names come out as "{{env.A}}, {{env.B}}".
    if (!settings->unresolved_token_variables.empty()) {
        std::string names;
        for (const auto& name : settings->unresolved_token_variables)
            names += (names.empty() ? "" : ", ") + ("{{" + name + "}}");
        core::log_message(core::LogLevel::Error,
                          "The admin API's `auth_token` uses " + names +
                              ", which is not set; every request but /health is refused");
    }
    // The same module object serves later generations as well, because its start can cancel only
    // the listener whose token it holds itself. A new object per load would leave the old
    // listener's token out of reach.
    if (!running_)
        running_ = std::make_shared<AdminApiModule>();
    // Settings and configuration are moved from here, so the uses of both have to stay above this
    // call.
    running_->prepare({std::make_shared<const AdminApiConfig>(std::move(*settings)),
                       std::move(configuration), std::move(*emitter)});
    modules.push_back(running_);
    return {};
}

void AdminApiLoader::directive_docs(core::DirectiveDocs& docs) {
    core::add_directive_doc(docs, std::nullopt,
                            {"admin", "admin [bool] | admin { ... }",
                             "This directive enables or configures the admin API listener with "
                             "endpoint-specific settings.",
                             std::nullopt, true, "admin"});
    // Filed under "admin", whereas the entry above has no parent. The names match the validator's
    // list: `listen`, `auth_token` and the six switches.
    const core::DirectiveDoc subdirectives[] = {
        {"listen", "listen <address>",
         "This directive specifies the listen address for the admin API.", std::nullopt, true,
         std::nullopt},
        {"auth_token", "auth_token <token>",
         "This directive sets the authentication token for the admin API endpoints.", std::nullopt,
         true, std::nullopt},
        {"health", "health [bool]",
         "This directive enables the /health endpoint for the admin API.", std::nullopt, true,
         std::nullopt},
        {"status", "status [bool]",
         "This directive enables the /status endpoint for the admin API.", std::nullopt, true,
         std::nullopt},
        {"config", "config [bool]",
         "This directive enables the /config endpoint for the admin API.", std::nullopt, true,
         std::nullopt},
        {"reload", "reload [bool]",
         "This directive enables the POST /reload endpoint to trigger configuration reloads.",
         std::nullopt, true, std::nullopt},
        {"reload_get", "reload_get [bool]",
         "This directive enables the GET /reload endpoint to retrieve reload status.", std::nullopt,
         true, std::nullopt},
        {"runtime", "runtime [bool]",
         "This directive enables the /runtime endpoint for runtime variable inspection.",
         std::nullopt, true, std::nullopt},
    };
    for (const auto& doc : subdirectives)
        core::add_directive_doc(docs, "admin", doc);
}

}  // namespace tarvex::admin_api
