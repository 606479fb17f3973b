#include "modules/observability-prometheus/prometheus_loader.hpp"

#include "modules/observability-prometheus/prometheus_exporter.hpp"
#include "modules/observability-prometheus/prometheus_validator.hpp"

namespace tarvex::prometheus {

namespace obs = observability;

namespace {

obs::QueueSink::Kinds metric_kinds() {
    obs::QueueSink::Kinds kinds;
    kinds.access_log = false;
    kinds.log = false;
    kinds.metric = true;
    kinds.traces = false;
    return kinds;
}

}  // namespace

PrometheusLoader::PrometheusLoader()
    : GenerationExporterLoader(
          std::make_shared<const obs::ExporterState>("prometheus", metric_kinds(), true)) {}

std::shared_ptr<core::ProviderValidator> PrometheusLoader::make_validator() const {
    return std::make_shared<PrometheusProviderValidator>();
}

std::shared_ptr<core::Module> PrometheusLoader::make_module(
    std::shared_ptr<obs::ObservabilityQueue> queue,
    std::shared_ptr<core::CancellationToken> token) const {
    return std::make_shared<PrometheusModule>(std::move(queue), std::move(token));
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
