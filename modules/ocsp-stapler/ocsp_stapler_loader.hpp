#pragma once

// The `ocsp-stapler` module: loaded in every generation, it hands the generation's emitter to
// the stapling service and starts the refresh task once per process.

#include "core/module.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::ocsp_stapler {

class OcspStaplerModule final : public core::Module {
  public:
    explicit OcspStaplerModule(observability::SharedObservabilityEmitter emitter)
        : emitter_(std::move(emitter)) {}
    std::string_view name() const override { return "ocsp-stapler"; }
    std::any as_any() override { return std::any(static_cast<OcspStaplerModule*>(this)); }
    Result<void> start(const core::ModuleStartContext& context) override;

  private:
    observability::SharedObservabilityEmitter emitter_;
};

class OcspStaplerModuleLoader final : public core::ModuleLoader {
  public:
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
};

}  // namespace tarvex::ocsp_stapler
