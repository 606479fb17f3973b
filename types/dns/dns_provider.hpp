#pragma once

// The vocabulary between the ACME DNS-01 answer and the DNS record back-ends: record types,
// the record to create, the error every operation reports, the provider kinds (named, each
// building a client from its configuration block) and the clients that add and delete records.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/registries.hpp"
#include "core/result.hpp"
#include "core/server_configuration.hpp"

namespace tarvex::dns {

enum class DnsRecordType : std::uint8_t {
    A = 0,
    AAAA = 1,
    CNAME = 2,
    TXT = 3,
    MX = 4,
    NS = 5,
    SRV = 6,
    CAA = 7,
    TLSA = 8,
    HTTPS = 9,
};

// "A", "AAAA", "CNAME", "TXT", "MX", "NS", "SRV", "CAA", "TLSA" or "HTTPS".
std::string_view to_string(DnsRecordType type) noexcept;

// One record to create, in the presentation form of its type.
struct DnsRecordUpdate {
    std::string name;
    std::string value;
    std::uint32_t ttl = 0;
    DnsRecordType record_type = DnsRecordType::TXT;
};

class DnsProviderError {
  public:
    DnsProviderError() = default;
    explicit DnsProviderError(std::string message) : message_(std::move(message)) {}

    const std::string& message() const noexcept { return message_; }
    // "DNS provider error: " and the message.
    std::string display() const;
    // DnsProviderError("message").
    std::string debug() const;

    bool operator==(const DnsProviderError&) const = default;

  private:
    std::string message_;
};

using DnsResult = tl::expected<void, DnsProviderError>;

// A built back-end. Shared read-only and callable from any thread; operations of one client
// may run at the same time. It keeps no record of what it added.
class DnsClient {
  public:
    virtual ~DnsClient() = default;
    // The smallest TTL in seconds the back-end accepts.
    virtual std::uint32_t min_ttl() const = 0;
    virtual boost::asio::awaitable<DnsResult> add(const DnsRecordUpdate& update) const = 0;
    // Removes the record set of that name and type; no earlier add is needed.
    virtual boost::asio::awaitable<DnsResult> remove(std::string name,
                                                     DnsRecordType type) const = 0;
};

using SharedDnsClient = std::shared_ptr<const DnsClient>;

struct DnsProviderContext {
    // The block that names the provider (ACME's `dns` block); the settings are its other
    // directives, each read from the first value of its first occurrence.
    const core::ServerConfigurationBlock& block;
    // Empty when `build` is called; a successful build stores its client here.
    std::optional<SharedDnsClient> client;
};

// A back-end kind. Implementations hold no state; a kind's factory returns a fresh one.
class DnsProvider {
  public:
    virtual ~DnsProvider() = default;
    virtual std::string_view name() const = 0;
    virtual Result<void> build(DnsProviderContext& context) const = 0;
};

struct DnsProviderTag {};
using DnsProviderRegistry = core::ProviderRegistry<DnsProvider, DnsProviderTag>;

// Appends one kind to the registry held in `registries` (created when missing).
void register_dns_provider(core::TypedRegistries& registries, std::string name,
                           DnsProviderRegistry::Factory factory);

// A new provider of the first kind registered under exactly `name` (case-sensitive), or null.
std::shared_ptr<DnsProvider> find_dns_provider(const core::TypedRegistries& registries,
                                               std::string_view name);

// Looks the kind up and builds its client from `block`: the client, or the error text of a
// missing kind ("unknown DNS provider '...'") or of a failed build.
Result<std::optional<SharedDnsClient>> build_dns_client(
    const core::TypedRegistries& registries, std::string_view name,
    const core::ServerConfigurationBlock& block);

}  // namespace tarvex::dns
