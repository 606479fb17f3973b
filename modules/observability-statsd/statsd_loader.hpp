/*
 * Binds the validator and the module to the shared metric exporter loader through its template
 * arguments, leaving only the name and the directive help to add.
 */
#pragma once

// The `observability-statsd` module: the `statsd` exporter.

#include "modules/observability-statsd/statsd_config.hpp"
#include "modules/observability-statsd/statsd_exporter.hpp"
#include "types/observability/exporter.hpp"

namespace tarvex::statsd {

class StatsdLoader final
    : public observability::MetricGenerationExporterLoader<StatsdProviderValidator, StatsdModule> {
  public:
    StatsdLoader();
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::statsd
