#pragma once

// The PROXY protocol header an upstream connection starts with when the proxy is told to send
// one: version 1 (a text line) or version 2 (binary, no TLVs).

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <tl/expected.hpp>

namespace tarvex::http_client {

enum class ProxyHeaderVersion : std::uint8_t { V1 = 1, V2 = 2 };

struct ProxyHeaderAddresses {
    boost::asio::ip::address client_ip;
    std::uint16_t client_port = 0;
    boost::asio::ip::address local_ip;
    std::uint16_t local_port = 0;
};

// The header's bytes; version 2 fails with "Client IP is not IPv6" or "Local IP is not IPv6"
// when the two addresses are of different families.
tl::expected<std::string, std::string> build_proxy_header(ProxyHeaderVersion version,
                                                          const ProxyHeaderAddresses& addresses);

}  // namespace tarvex::http_client
