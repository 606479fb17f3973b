#pragma once

// The `dns-command` module: the `command` DNS provider kind and its validator.

#include "core/module.hpp"

namespace tarvex::dns_command {

class DnsCommandModuleLoader final : public core::ModuleLoader {
  public:
    void register_provider_validators(core::ProviderValidators& validators) override;
    core::TypedRegistriesHandle register_providers(core::TypedRegistriesHandle registries) override;
};

}  // namespace tarvex::dns_command
