#include "modules/observability-otlp/otlp_provider.hpp"

#include "core/layered_configuration.hpp"

namespace tarvex::otlp {

namespace obs = observability;

std::shared_ptr<obs::ObservabilityQueue> exporter_queue() {
    return obs::ObservabilityQueue::for_exporter(kProviderName);
}

obs::QueueSink::Kinds otlp_sink_kinds(const core::ServerConfigurationBlock& block) {
    obs::QueueSink::Kinds kinds;
    kinds.access_log = kinds.log = core::block_has_directive(block, "logs");
    kinds.metric = core::block_has_directive(block, "metrics");
    kinds.traces = core::block_has_directive(block, "traces");
    // A request emits a few dozen events; one queue message per batch of them spares the
    // request threads a shared event, a queue slot and a counter update each.
    kinds.batch_events = true;
    // Counter, up-down counter and histogram points are summed or listed per series on the
    // request thread: the exporter merges a few entries per flush instead of every point. The
    // metric store keeps series apart and applies a series' points in order, so no value
    // changes.
    kinds.aggregate_metrics = true;
    // A request's spans go into a block of records on its thread: no event objects to build,
    // and one queue message per block.
    kinds.span_records = true;
    return kinds;
}

Result<void> OtlpProvider::build_sink(obs::SinkBuildContext& context) {
    static const core::ServerConfigurationBlock empty;
    const auto& block = context.block ? context.block->block : empty;
    context.sink = obs::QueueSink::shared(exporter_queue(), kProviderName, context.block,
                                          context.control_plane, otlp_sink_kinds(block));
    return {};
}

}  // namespace tarvex::otlp
