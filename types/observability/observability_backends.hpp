#pragma once

// Turns a configuration's observability blocks into an emitter, through the exporters
// registered in the observability provider registry.

#include <optional>
#include <span>

#include "core/registries.hpp"
#include "core/result.hpp"
#include "core/server_configuration.hpp"
#include "types/observability/observability_blocks.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/trace_sampler.hpp"

namespace tarvex::observability {

using ObservabilityProviderRegistry = core::ProviderRegistry<ObservabilityProvider>;

// One sink per block, in block order: the block's `provider` names the exporter. A block
// without a usable `provider`, naming an exporter nobody registered, or whose exporter fails to
// build a sink contributes nothing, silently. Without a provider registry there are no sinks.
SharedObservabilityEmitter make_observability_emitter(
    const core::TypedRegistries& registries, std::span<const SharedObservabilityBlock> blocks,
    const SharedControlPlaneMetadata& control_plane, std::optional<TraceSampler> sampler);

// The emitter of a module from the global block's observability blocks and control-plane
// metadata. Fails only when the blocks cannot be collected.
Result<SharedObservabilityEmitter> resolve_observability_backends(
    const core::TypedRegistries& registries, const core::ServerConfiguration& config,
    std::optional<TraceSampler> sampler = std::nullopt);

}  // namespace tarvex::observability
