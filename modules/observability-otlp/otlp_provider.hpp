#pragma once

// The observability provider "otlp": each `otlp` block gets a sink that keeps the event kinds of
// the signals the block names and queues them, with the block, for the one exporter task.

#include "types/observability/observability_emitter.hpp"

namespace tarvex::otlp {

inline constexpr std::string_view kProviderName = "otlp";

// The process-wide queue of the OTLP exporter, made on first use.
std::shared_ptr<observability::ObservabilityQueue> exporter_queue();

// Which event kinds a block's sink takes: `logs`, `metrics`, `traces` anywhere in the block.
observability::QueueSink::Kinds otlp_sink_kinds(const core::ServerConfigurationBlock& block);

class OtlpProvider final : public observability::ObservabilityProvider {
  public:
    std::string_view name() const override { return kProviderName; }
    Result<void> build_sink(observability::SinkBuildContext& context) override;
};

}  // namespace tarvex::otlp
