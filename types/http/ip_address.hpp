#pragma once

// Strict reading and writing of IP addresses and networks as configuration and forwarding
// headers carry them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "core/result.hpp"

namespace tarvex::http {

// An IPv4 address in dotted decimal (four octets up to 255, no leading zeros) or an IPv6 address
// in its standard text form (no brackets, no zone, no port); the whole text must be consumed.
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text) noexcept;

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; any other unchanged.
boost::asio::ip::address unmap_ipv4(const boost::asio::ip::address& address) noexcept;

// Dotted decimal for IPv4, the compressed RFC 5952 form for IPv6 (never a zone suffix). With
// `unmap`, an IPv4-mapped IPv6 address is written as its IPv4 address.
std::string format_ip(const boost::asio::ip::address& address, bool unmap = false);

// What format_ip writes, from a small cache of the texts this thread wrote lately: a
// connection's requests come one after another with the same client and local address, and
// the access log, the request span and the forwarding headers each write them. The view stays
// valid until the thread has asked here for kRecentIpTexts other texts.
inline constexpr std::size_t kRecentIpTexts = 4;
std::string_view recent_ip_text(const boost::asio::ip::address& address, bool unmap = false);

// A network: the address with its host bits clear and a prefix length (up to 32 or 128).
struct IpNetwork {
    boost::asio::ip::address address;
    std::uint8_t prefix_length = 0;

    // Same family and the first prefix_length bits agree. The caller decides about mapped
    // addresses (see unmap_ipv4).
    bool contains(const boost::asio::ip::address& candidate) const noexcept;
    bool operator==(const IpNetwork&) const = default;
};

// "address" (a single host: prefix 32 or 128) or "address/prefix". A network address with
// host bits set is refused, so that 10.0.0.1/8 cannot be read as meaning something else.
Result<IpNetwork> parse_ip_network(std::string_view text);

}  // namespace tarvex::http
