#pragma once

// The eleven DNS API kinds: their settings, their builds, and the client they build, which adds
// and deletes records through the kind's API.

#include <memory>
#include <string_view>

#include "modules/dns-providers/api_client.hpp"
#include "types/dns/dns_provider.hpp"

namespace tarvex::dns_providers {

// In registration order.
inline constexpr std::string_view api_kinds[] = {
    "dnsimple",  "googlecloud", "ovh",        "porkbun", "rfc2136",      "route53",
    "spaceship", "bunny",       "cloudflare", "desec",   "digitalocean",
};

class ApiDnsProvider final : public dns::DnsProvider {
  public:
    explicit ApiDnsProvider(std::string_view kind) : kind_(kind) {}
    std::string_view name() const override { return kind_; }
    Result<void> build(dns::DnsProviderContext& context) const override;

  private:
    std::string_view kind_;
};

class ApiDnsClient final : public dns::DnsClient {
  public:
    ApiDnsClient(std::shared_ptr<const ServiceApi> service, std::uint32_t min_ttl)
        : service_(std::move(service)), min_ttl_(min_ttl) {}

    std::uint32_t min_ttl() const override { return min_ttl_; }
    boost::asio::awaitable<dns::DnsResult> add(const dns::DnsRecordUpdate& update) const override;
    boost::asio::awaitable<dns::DnsResult> remove(std::string name,
                                                  dns::DnsRecordType type) const override;

    const ServiceApi& service() const { return *service_; }
    const std::shared_ptr<const ServiceApi>& service_handle() const { return service_; }

  private:
    std::shared_ptr<const ServiceApi> service_;
    std::uint32_t min_ttl_;
};

// Registers the eleven kinds, in order.
void register_api_providers(core::TypedRegistries& registries);

}  // namespace tarvex::dns_providers
