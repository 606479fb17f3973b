#pragma once

// DNS queries through c-ares, driven by Asio: the channel's sockets are watched with
// descriptors and its time-outs with a timer, all on the strand the lookup runs on.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <tl/expected.hpp>

#include "modules/http-proxy/selection/dns_answer.hpp"

namespace tarvex::http_proxy::selection {

// The servers one set of upstreams asks, on port 53 over UDP (TCP for truncated answers).
struct DnsResolver {
    std::vector<boost::asio::ip::address> servers;
    // Set when the system's configuration could not be read or names no server: every lookup
    // then fails with it (no fallback to a local server).
    std::optional<std::string> unusable;
};

// One resolver per sorted server list, kept for the process; an empty list means the system's
// DNS servers.
std::shared_ptr<const DnsResolver> resolver_for_servers(
    const std::vector<boost::asio::ip::address>& servers);

// Asks `name` for each type in turn (all at once); one answer or error text per type. Must run
// on a strand (or a single-threaded executor).
boost::asio::awaitable<std::vector<tl::expected<DnsAnswer, std::string>>> dns_lookup(
    const DnsResolver& resolver, const std::string& name, std::vector<int> types);

}  // namespace tarvex::http_proxy::selection
