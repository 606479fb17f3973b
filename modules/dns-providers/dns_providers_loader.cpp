/*
 * Connects the eleven DNS kinds to the core by registering their shared validator and their
 * providers.
 */
#include "modules/dns-providers/dns_providers_loader.hpp"

#include "modules/dns-providers/api_providers.hpp"
#include "modules/dns-providers/api_validator.hpp"

namespace tarvex::dns_providers {

void DnsProvidersModuleLoader::register_provider_validators(core::ProviderValidators& validators) {
    auto validator = std::make_shared<ApiProviderValidator>();
    // These names must agree with the validator's own table and with api_kinds.
    for (std::string_view kind :
         {"bunny", "cloudflare", "desec", "digitalocean", "dnsimple", "googlecloud", "ovh",
          "porkbun", "rfc2136", "route53", "spaceship"}) {
        // The key pairs the kind with its namespace, and the same validator object stands behind
        // each key.
        validators[{std::string(kind), "dns"}] = validator;
    }
}

core::TypedRegistriesHandle DnsProvidersModuleLoader::register_providers(
    core::TypedRegistriesHandle registries) {
    register_api_providers(*registries);
    return registries;
}

}  // namespace tarvex::dns_providers
