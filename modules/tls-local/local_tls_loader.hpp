#pragma once

// The `tls-local` module: its `tls` block validator, the authority's folder and the `local`
// provider.

#include "core/module.hpp"

namespace tarvex::tls_local {

// The running module: its start sets the generation's leaves renewing.
class LocalTlsModule final : public core::Module {
  public:
    std::string_view name() const override { return "tls-local"; }
    std::any as_any() override { return std::any(static_cast<LocalTlsModule*>(this)); }
    Result<void> start(const core::ModuleStartContext& context) override;
};

class LocalTlsModuleLoader final : public core::ModuleLoader {
  public:
    void register_provider_validators(core::ProviderValidators& validators) override;
    core::TypedRegistriesHandle register_providers(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
};

// Whether a scope label names a loopback host.
bool is_loopback_scope(std::string_view scope);

}  // namespace tarvex::tls_local
