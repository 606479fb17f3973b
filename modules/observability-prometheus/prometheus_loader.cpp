#include "modules/observability-prometheus/prometheus_loader.hpp"

#include <unordered_set>

#include "core/server_configuration.hpp"
#include "modules/observability-prometheus/prometheus_config.hpp"
#include "types/observability/observability_blocks.hpp"

namespace tarvex::prometheus {

namespace obs = observability;

namespace {

obs::QueueSink::Kinds metric_kinds() {
    obs::QueueSink::Kinds kinds = obs::metric_only_kinds();
    // The consumer reads through GenerationConsumerGate, which unpacks batches, and reads the
    // gathered points itself.
    kinds.batch_metrics = true;
    // Its store keeps series apart and a series' own points keep their order, so gathering
    // them per series changes no value it exposes.
    kinds.aggregate_metrics = true;
    return kinds;
}

}  // namespace

PrometheusLoader::PrometheusLoader()
    : MetricGenerationExporterLoader("prometheus", metric_kinds()) {}

std::shared_ptr<core::Module> PrometheusLoader::make_module_for(
    std::shared_ptr<obs::ObservabilityQueue> queue, std::shared_ptr<core::CancellationToken> token,
    const core::ServerConfiguration& configuration) const {
    // The endpoints this generation serves. Events of an earlier generation's blocks reach this
    // generation's consumer after a reload; they must not open an endpoint the new
    // configuration no longer has.
    auto keys = std::make_shared<std::unordered_set<std::string>>();
    auto add = [&](const core::ServerConfigurationBlock& block) {
        auto blocks = obs::collect_observability_blocks(block);
        if (!blocks)
            return;
        for (const auto& b : *blocks) {
            const std::string* provider = b->provider();
            if (provider != nullptr && *provider == "prometheus")
                keys->insert(store_key(read_prometheus_config(b->block)));
        }
    };
    if (configuration.global_config)
        add(*configuration.global_config);
    for (const auto& [protocol, ports] : configuration.ports)
        for (const auto& port : ports)
            for (const auto& [filters, host] : port.hosts)
                add(host);
    return std::make_shared<PrometheusModule>(std::move(queue), std::move(token), std::move(keys));
}

void PrometheusLoader::directive_docs(core::DirectiveDocs& docs) {
    static constexpr core::DirectiveDoc entries[] = {
        {"endpoint_listen", "endpoint_listen <address>",
         "This directive specifies the listen address for the Prometheus metrics endpoint.",
         std::nullopt, false, std::nullopt},
        {"endpoint_format", "endpoint_format <format>",
         "This directive specifies the format of the Prometheus metrics endpoint.", std::nullopt,
         false, std::nullopt},
        {"endpoint_auth_token", "endpoint_auth_token <token>",
         "This directive sets the authentication token for the Prometheus metrics endpoint.",
         std::nullopt, false, std::nullopt},
        {"endpoint_native_histograms", "endpoint_native_histograms [bool]",
         "This directive enables native histograms on the Prometheus metrics endpoint.",
         std::nullopt, false, std::nullopt},
        {"baggage", "baggage { ... }",
         "This directive configures baggage key promotion for Prometheus. Contains key blocks "
         "with attribute and max_distinct.",
         std::nullopt, false, std::nullopt},
    };
    for (const auto& doc : entries)
        core::add_directive_doc(docs, "observability", doc);
}

}  // namespace tarvex::prometheus
