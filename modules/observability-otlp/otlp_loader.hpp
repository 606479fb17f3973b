#pragma once

// The `observability-otlp` module: the `otlp` observability provider, its validator and
// directive documentation, and the one exporter module of the process.

#include <memory>

#include "core/module.hpp"
#include "modules/observability-otlp/otlp_module.hpp"

namespace tarvex::otlp {

class OtlpModuleLoader final : public core::ModuleLoader {
  public:
    explicit OtlpModuleLoader(ExporterTaskOptions options = {}) : options_(std::move(options)) {}

    void register_provider_validators(core::ProviderValidators& validators) override;
    core::TypedRegistriesHandle register_providers(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
    void directive_docs(core::DirectiveDocs& docs) override;

    const std::shared_ptr<OtlpModule>& module() const { return module_; }

  private:
    ExporterTaskOptions options_;
    std::shared_ptr<OtlpModule> module_;
};

}  // namespace tarvex::otlp
