#pragma once

// The `command` DNS provider: every add and delete runs the operator's program once, with the
// request in TARVEX_DNS_* environment variables.

#include <chrono>
#include <cstdint>
#include <string>

#include "types/dns/dns_provider.hpp"

namespace tarvex::dns_command {

class CommandDnsProvider final : public dns::DnsProvider {
  public:
    std::string_view name() const override { return "command"; }
    Result<void> build(dns::DnsProviderContext& context) const override;
};

class CommandDnsClient final : public dns::DnsClient {
  public:
    // A program still running after `limit` is killed and the operation fails.
    CommandDnsClient(std::string command, std::uint32_t min_ttl,
                     std::chrono::steady_clock::duration limit = std::chrono::minutes(2))
        : command_(std::move(command)), min_ttl_(min_ttl), limit_(limit) {}

    std::uint32_t min_ttl() const override { return min_ttl_; }
    boost::asio::awaitable<dns::DnsResult> add(const dns::DnsRecordUpdate& update) const override;
    boost::asio::awaitable<dns::DnsResult> remove(std::string name,
                                                  dns::DnsRecordType type) const override;
    const std::string& command() const { return command_; }

  private:
    boost::asio::awaitable<dns::DnsResult> run(std::string_view action,
                                               std::vector<std::string> variables) const;

    std::string command_;
    std::uint32_t min_ttl_;
    std::chrono::steady_clock::duration limit_;
};

}  // namespace tarvex::dns_command
