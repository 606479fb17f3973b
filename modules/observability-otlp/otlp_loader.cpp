/*
 * Connects the OTLP exporter to the server: it registers the provider and its validator, describes
 * the directives, and hands the exporter module to the server's module list. The provider's sinks
 * and the module meet only at the queue from exporter_queue(), so neither holds a pointer to the
 * other. The module is made by the first load whose configuration uses the provider and stays in
 * module_, which later loads consult before making anything.
 */
#include "modules/observability-otlp/otlp_loader.hpp"

#include "modules/observability-otlp/otlp_provider.hpp"
#include "modules/observability-otlp/otlp_validator.hpp"
#include "types/observability/observability_backends.hpp"
#include "types/observability/observability_blocks.hpp"

namespace tarvex::otlp {

namespace obs = observability;

void OtlpModuleLoader::register_provider_validators(core::ProviderValidators& validators) {
    // The key pairs the provider with the directive it serves; assigning through it replaces an
    // entry already there, so registering twice leaves one validator.
    validators[{std::string(kProviderName), "observability"}] =
        std::make_shared<OtlpProviderValidator>();
}

core::TypedRegistriesHandle OtlpModuleLoader::register_providers(
    core::TypedRegistriesHandle registries) {
    // The factory captures nothing and OtlpProvider has no fields, so several instances would
    // still feed the same exporter through the process-wide queue.
    core::register_provider<obs::ObservabilityProviderRegistry>(
        *registries, std::string(kProviderName),
        []() -> std::shared_ptr<obs::ObservabilityProvider> {
            return std::make_shared<OtlpProvider>();
        });
    return registries;
}

Result<void> OtlpModuleLoader::load(
    core::TypedRegistriesHandle registries, core::ModuleList& modules,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    // A missing configuration or an unused provider is a success that adds no module. An exporter
    // made earlier is left as it is, since module_ still holds it.
    if (!configuration || !obs::observability_provider_in_use(*configuration, kProviderName))
        return {};
    if (module_) {
        // A generation that failed before its modules started leaves it for the next one.
        if (!module_->started())
            modules.push_back(module_);
        return {};
    }
    // Stays default-constructed when there are no registries or no backends resolve; the load goes
    // on either way.
    obs::SharedObservabilityEmitter own;
    if (registries)
        if (auto emitter = obs::resolve_observability_backends(*registries, *configuration))
            own = *emitter;
    // options_ is copied, so the loader keeps its own. Registries, emitter and options are fixed
    // here: a later load with another configuration returns above and does not change them.
    module_ = std::make_shared<OtlpModule>(exporter_queue(), core::CancellationToken::create(),
                                           registries, std::move(own), options_);
    modules.push_back(module_);
    return {};
}

void OtlpModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    // A new row needs no other change here: the loop below files each one under observability.
    static constexpr core::DirectiveDoc entries[] = {
        {"format", "format { ... }",
         "This directive configures the log format for the OTLP provider. Delegates to a log "
         "format sub-block (text or json).",
         std::nullopt, false, std::nullopt},
        {"logs", "logs <endpoint>",
         "This directive specifies the OTLP logs endpoint. Contains optional protocol, "
         "authorization, export_interval, export_batch_size, and gzip sub-directives.",
         std::nullopt, false, std::nullopt},
        {"metrics", "metrics <endpoint>",
         "This directive specifies the OTLP metrics endpoint. Contains optional protocol, "
         "authorization, read_interval, gzip, native_histograms, and exemplars sub-directives.",
         std::nullopt, false, std::nullopt},
        {"traces", "traces <endpoint>",
         "This directive specifies the OTLP traces endpoint. Contains optional protocol, "
         "authorization, export_interval, export_batch_size, and gzip sub-directives.",
         std::nullopt, false, std::nullopt},
        {"service_name", "service_name <name>",
         "This directive specifies the service name for OTLP telemetry data.", std::nullopt, false,
         std::nullopt},
        {"no_verification", "no_verification",
         "This directive disables TLS certificate verification for OTLP endpoints.", std::nullopt,
         false, std::nullopt},
        {"log_style", "log_style <style>",
         "This directive specifies the log style for OTLP. Supported: legacy, modern.",
         std::nullopt, false, std::nullopt},
        {"baggage", "baggage { ... }",
         "This directive configures baggage key promotion for OTLP. Contains key blocks with "
         "attribute, signals, and max_distinct.",
         std::nullopt, false, std::nullopt},
    };
    for (const auto& doc : entries)
        core::add_directive_doc(docs, "observability", doc);
}

}  // namespace tarvex::otlp
