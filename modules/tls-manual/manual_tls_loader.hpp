#pragma once

// The `tls-manual` module: its `tls` block validator and the `manual` provider.

#include "core/module.hpp"

namespace tarvex::tls_manual {

class ManualTlsModuleLoader final : public core::ModuleLoader {
  public:
    void register_provider_validators(core::ProviderValidators& validators) override;
    core::TypedRegistriesHandle register_providers(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
};

}  // namespace tarvex::tls_manual
