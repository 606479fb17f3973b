#pragma once

// The `tls-acme` module: the `acme` certificate provider, its `tls` block validator, the
// `acme_http01` stage and the background work that obtains certificates.

#include "core/module.hpp"

namespace tarvex::tls_acme {

class AcmeModuleLoader final : public core::ModuleLoader {
  public:
    void register_provider_validators(core::ProviderValidators& validators) override;
    core::TypedRegistriesHandle register_providers(core::TypedRegistriesHandle registries) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::tls_acme
