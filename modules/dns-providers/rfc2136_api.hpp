/*
 * Issues record changes as coroutines to one server endpoint with one transport and one TSIG key.
 * All three are fixed at construction and the operations are const, so no call alters the object.
 */
#pragma once

// Dynamic updates (RFC 2136) signed with TSIG, to one name server.

#include <boost/asio/ip/udp.hpp>

#include "modules/dns-providers/api_client.hpp"
#include "types/dns/dns_lookup.hpp"
#include "types/dns/dns_message.hpp"

namespace tarvex::dns_providers {

// The record data in wire form; HTTPS parameters other than the registered keys are
// Unsupported.
ApiResult<std::string> wire_rdata(const StructuredRecord& record);

class Rfc2136Api final : public ServiceApi {
  public:
    // The key is taken by value and moved into place, so the object owns its copy.
    Rfc2136Api(boost::asio::ip::udp::endpoint server, dns::DnsTransport transport, dns::TsigKey key)
        : server_(server), transport_(transport), key_(std::move(key)) {}

    // The coroutine keeps set as a reference, so the caller must hold it alive until the awaited
    // operation has finished.
    boost::asio::awaitable<ApiResult<void>> update(const ApiRecordSet& set) const override;
    boost::asio::awaitable<ApiResult<void>> create(const ApiRecordSet& set) const override;
    boost::asio::awaitable<ApiResult<void>> remove(const std::string& name, const std::string& zone,
                                                   ApiRecordType type) const override;

    const boost::asio::ip::udp::endpoint& server() const { return server_; }
    dns::DnsTransport transport() const { return transport_; }
    const dns::TsigKey& key() const { return key_; }

  private:
    enum class Mode { Replace, Add };
    boost::asio::awaitable<ApiResult<void>> change(const ApiRecordSet& set, Mode mode) const;
    boost::asio::awaitable<ApiResult<std::string>> zone_of(const std::string& name,
                                                           const std::string& zone) const;
    // Takes the message by value, which stores it in the coroutine frame and keeps the bytes valid
    // across suspensions.
    boost::asio::awaitable<ApiResult<void>> send(std::string message) const;

    // A udp::endpoint is just address and port, so the type does not rule out TCP; transport_ is
    // held separately.
    boost::asio::ip::udp::endpoint server_;
    dns::DnsTransport transport_;
    dns::TsigKey key_;
};

}  // namespace tarvex::dns_providers
