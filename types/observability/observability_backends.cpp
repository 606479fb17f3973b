/*
 * Builds the emitter in two stages. The resolving function gathers the control-plane metadata and
 * the blocks from the global block, then passes them to the building function, which asks the
 * exporter named by each block for a sink. Only an error from collecting the blocks reaches the
 * caller; a block that yields no sink is skipped.
 */
#include "types/observability/observability_backends.hpp"

#include "types/observability/control_plane.hpp"

namespace tarvex::observability {

SharedObservabilityEmitter make_observability_emitter(
    const core::TypedRegistries& registries, std::span<const SharedObservabilityBlock> blocks,
    const SharedControlPlaneMetadata& control_plane, std::optional<TraceSampler> sampler) {
    std::vector<std::shared_ptr<ObservabilitySink>> sinks;
    if (auto registry = core::registry_get<ObservabilityProviderRegistry>(registries)) {
        for (const SharedObservabilityBlock& block : blocks) {
            const std::string* name = block ? block->provider() : nullptr;
            if (name == nullptr)
                continue;
            std::shared_ptr<ObservabilityProvider> provider = registry->find_provider(*name);
            if (!provider)
                continue;
            // A fresh context per block, so a sink left by one exporter cannot be taken for the
            // next one's.
            SinkBuildContext context{block, control_plane, nullptr};
            if (!provider->build_sink(context))
                continue;
            // An exporter may report success and still leave no sink, so the emitter never
            // receives a null one from here.
            if (context.sink)
                sinks.push_back(std::move(context.sink));
        }
    }
    // Made even when the list is empty, so callers get an emitter in every case.
    return std::make_shared<const ObservabilityEmitter>(std::move(sinks), std::move(sampler));
}

Result<SharedObservabilityEmitter> resolve_observability_backends(
    const core::TypedRegistries& registries, const core::ServerConfiguration& config,
    std::optional<TraceSampler> sampler) {
    static const core::ServerConfigurationBlock empty;
    const core::ServerConfigurationBlock& global =
        config.global_config ? *config.global_config : empty;

    // Only the metadata travels with the sinks; the span links belong to request spans.
    SharedControlPlaneMetadata metadata;
    // Empty metadata is treated like absent metadata: the pointer keeps its default value in both
    // cases.
    if (auto control_plane = read_control_plane(global);
        control_plane && control_plane->metadata && !control_plane->metadata->empty())
        metadata = control_plane->metadata;

    auto blocks = collect_observability_blocks(global);
    if (!blocks)
        return tl::unexpected(blocks.error());
    return make_observability_emitter(registries, *blocks, metadata, std::move(sampler));
}

}  // namespace tarvex::observability
