#pragma once

// The `dns-providers` module: the eleven DNS API kinds and their validator.

#include "core/module.hpp"

namespace tarvex::dns_providers {

class DnsProvidersModuleLoader final : public core::ModuleLoader {
  public:
    void register_provider_validators(core::ProviderValidators& validators) override;
    core::TypedRegistriesHandle register_providers(core::TypedRegistriesHandle registries) override;
};

}  // namespace tarvex::dns_providers
