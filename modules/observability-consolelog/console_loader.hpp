/*
 * Declares the loader that plugs the console exporter into the process-wide exporter machinery;
 * the base class drives it, and the overrides supply only what is particular to the console.
 */
#pragma once

// The `observability-consolelog` module: the `console` exporter.

#include "types/observability/exporter.hpp"

namespace tarvex::consolelog {

class ConsoleLoader final : public observability::ProcessExporterLoader {
  public:
    ConsoleLoader();
    void directive_docs(core::DirectiveDocs& docs) override;

  protected:
    std::shared_ptr<core::ProviderValidator> make_validator() const override;
    std::shared_ptr<observability::ProcessExporterModule> make_module(
        std::shared_ptr<observability::ObservabilityQueue> queue,
        std::shared_ptr<core::CancellationToken> token,
        core::TypedRegistriesHandle registries) const override;
};

}  // namespace tarvex::consolelog
