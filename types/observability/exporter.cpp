#include "types/observability/exporter.hpp"

namespace tarvex::observability {

ExporterState::ExporterState(std::string provider_name, QueueSink::Kinds kinds)
    : provider_name_(std::move(provider_name)), kinds_(kinds) {}

std::shared_ptr<ObservabilityQueue> ExporterState::queue() const {
    return ObservabilityQueue::for_exporter(provider_name_);
}

Result<void> ExporterProvider::build_sink(SinkBuildContext& context) {
    context.sink =
        std::make_shared<QueueSink>(state_->queue(), state_->provider_name(), context.block,
                                    context.control_plane, state_->kinds());
    return {};
}

void register_exporter_provider(core::TypedRegistries& registries,
                                const SharedExporterState& state) {
    core::register_provider<ObservabilityProviderRegistry>(
        registries, state->provider_name(), [state]() -> std::shared_ptr<ObservabilityProvider> {
            return std::make_shared<ExporterProvider>(state);
        });
}

void ProcessExporterLoader::register_provider_validators(core::ProviderValidators& validators) {
    validators[{state_->provider_name(), "observability"}] = make_validator();
}

core::TypedRegistriesHandle ProcessExporterLoader::register_providers(
    core::TypedRegistriesHandle registries) {
    register_exporter_provider(*registries, state_);
    return registries;
}

Result<void> ProcessExporterLoader::load(
    core::TypedRegistriesHandle registries, core::ModuleList& modules,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    if (!configuration || !observability_provider_in_use(*configuration, state_->provider_name()))
        return {};
    if (module_) {
        if (!module_->started())
            modules.push_back(module_);
        return {};
    }
    module_ =
        make_module(state_->queue(), core::CancellationToken::create(), std::move(registries));
    if (module_)
        modules.push_back(module_);
    return {};
}

}  // namespace tarvex::observability
