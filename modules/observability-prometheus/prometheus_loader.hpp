/*
 * Joins the prometheus provider's validator and exporter module to the shared metric exporter
 * loader, adding the directives' documentation and the step that builds a module for one
 * configuration.
 */
#pragma once

// The `observability-prometheus` module: the `prometheus` exporter.

#include "modules/observability-prometheus/prometheus_exporter.hpp"
#include "modules/observability-prometheus/prometheus_validator.hpp"
#include "types/observability/exporter.hpp"

namespace tarvex::prometheus {

class PrometheusLoader final
    : public observability::MetricGenerationExporterLoader<PrometheusProviderValidator,
                                                           PrometheusModule> {
  public:
    PrometheusLoader();
    void directive_docs(core::DirectiveDocs& docs) override;

  protected:
    // Gives the module the store keys found in `configuration`, which bound the endpoints it may
    // open.
    std::shared_ptr<core::Module> make_module_for(
        std::shared_ptr<observability::ObservabilityQueue> queue,
        std::shared_ptr<core::CancellationToken> token,
        const core::ServerConfiguration& configuration) const override;
};

}  // namespace tarvex::prometheus
