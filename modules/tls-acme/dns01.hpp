#pragma once

// DNS-01 answers: the TXT record "_acme-challenge.<identifier>" made through the configuration's
// DNS provider, then a wait (at most 60 seconds) until every authoritative name server serves
// it, so that the authority finds it on its first look.

#include <memory>

#include "core/registries.hpp"
#include "modules/tls-acme/config.hpp"
#include "types/dns/dns_provider.hpp"

namespace tarvex::tls_acme {

// The registries the providers were registered into, kept for the provider build.
void set_acme_registries(core::TypedRegistriesHandle registries);
core::TypedRegistriesHandle acme_registries();

// The `dns` block's client: none without a `dns` block; an error with the text the operator
// sees.
Result<std::optional<dns::SharedDnsClient>> build_acme_dns_client(
    const core::ServerConfigurationBlock& tls_block);

// The record value: base64url (no padding) of SHA-256 of the key authorization.
std::string dns01_record_value(std::string_view key_authorization);
// The larger of the provider's minimum and 60 seconds.
std::uint32_t dns01_ttl(std::uint32_t min_ttl);

std::shared_ptr<const Dns01Answerer> make_dns01_answerer(dns::SharedDnsClient client);

}  // namespace tarvex::tls_acme
