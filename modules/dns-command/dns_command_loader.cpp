/*
 * Hooks the `command` DNS provider into the server: the validator is stored under the provider's
 * name and the "dns" kind, while the provider is registered as a factory that makes a new instance
 * per call.
 */
#include "modules/dns-command/dns_command_loader.hpp"

#include "modules/dns-command/command_provider.hpp"
#include "modules/dns-command/command_validator.hpp"

namespace tarvex::dns_command {

void DnsCommandModuleLoader::register_provider_validators(core::ProviderValidators& validators) {
    validators[{"command", "dns"}] = std::make_shared<CommandProviderValidator>();
}

core::TypedRegistriesHandle DnsCommandModuleLoader::register_providers(
    core::TypedRegistriesHandle registries) {
    dns::register_dns_provider(*registries, "command",
                               [] { return std::make_shared<CommandDnsProvider>(); });
    return registries;
}

}  // namespace tarvex::dns_command
