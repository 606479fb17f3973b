#pragma once

// Asking DNS servers: one exchange over UDP (TCP when the answer is truncated) or TCP, the
// system's resolver configuration, the zone finder and the DNS-01 propagation check.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <tl/expected.hpp>

namespace tarvex::dns {

enum class DnsTransport : std::uint8_t { Udp, Tcp };

// Sends one message to `server` and returns the answer with the same ID (and, over UDP, from
// the same address), within `timeout`. Over UDP a truncated answer is asked again over TCP.
boost::asio::awaitable<tl::expected<std::string, std::string>> dns_exchange(
    boost::asio::ip::udp::endpoint server, DnsTransport transport, std::string message,
    std::chrono::steady_clock::duration timeout);

// A random message ID.
std::uint16_t random_message_id();

// Where lookups go: the servers of the system's resolver configuration, asked in turn, and the
// port at which authoritative name servers are asked (53; tests move both).
struct ResolverConfig {
    std::vector<boost::asio::ip::udp::endpoint> servers;
    std::uint16_t nameserver_port = 53;
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(3);
};

// The system's configuration (resolv.conf on Linux), or its error text.
tl::expected<ResolverConfig, std::string> system_resolver_config();

// The answer of the first server that gives one to a recursive query.
boost::asio::awaitable<tl::expected<std::string, std::string>> resolve_query(
    const ResolverConfig& config, std::string_view name, std::uint16_t type);

// (relative name, zone): the longest suffix of `name` whose SOA query has an SOA record in its
// answer section. Without one, or without a usable resolver, ("", the whole name). Never
// fails. A trailing dot is ignored.
boost::asio::awaitable<std::pair<std::string, std::string>> find_zone(
    std::string_view name, const ResolverConfig* config = nullptr);

struct Nameserver {
    std::string name;
    std::vector<boost::asio::ip::udp::endpoint> addresses;
};

// The authoritative name servers of the zone that holds `name`, each with its addresses.
boost::asio::awaitable<tl::expected<std::vector<Nameserver>, std::string>>
find_authoritative_nameservers(std::string_view name, const ResolverConfig* config = nullptr);

// True when every name server serves a TXT record at `name` whose joined strings equal
// `value`; an empty list gives true.
boost::asio::awaitable<bool> check_txt_propagation(const std::vector<Nameserver>& nameservers,
                                                   std::string_view name, std::string_view value,
                                                   const ResolverConfig* config = nullptr);

}  // namespace tarvex::dns
