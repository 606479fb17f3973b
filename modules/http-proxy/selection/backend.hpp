#pragma once

// One concrete backend an upstream stands for: immutable once made, shared by every table that
// keeps state about it, and compared by its identity text, which names everything that makes
// it a different backend (URL, socket path, resolved address, how it was found and the
// settings copied from its definition).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http-client/connect.hpp"
#include "modules/http-proxy/proxy_settings.hpp"
#include "modules/http-proxy/selection/shared_table.hpp"

namespace tarvex::http_proxy::selection {

enum class DnsStatus : std::uint8_t { Static, Resolved, Nxdomain, DnsError, LogicalDns };
std::string_view dns_status_name(DnsStatus status) noexcept;

struct UpstreamBackend {
    // Copied from the definition (weight and priority recomputed for SRV records).
    std::optional<std::uint64_t> limit;
    Duration idle_timeout = std::chrono::seconds(60);
    std::optional<Duration> connection_timeout = std::chrono::seconds(2);
    http_client::SharedClientIdentity client_identity;
    std::uint32_t weight = 1;
    std::uint16_t priority = 0;

    std::string url;
    std::optional<std::string> unix_path;
    std::optional<boost::asio::ip::tcp::endpoint> resolved_addr;
    DnsStatus dns_status = DnsStatus::Static;
    // Not of the configuration's fixed set: named by the request or found by a lookup. What
    // is kept about it is forgotten once it has been idle for a while.
    bool transient = false;

    // Set by make_backend; tables are keyed by it.
    std::string identity;
    // The URL read once, by make_backend, for every attempt to the backend (or what is wrong
    // with it); none for a backend made otherwise.
    std::optional<tl::expected<http_client::UpstreamUrl, std::string>> parsed_url;

    // The backend's entries in the connection tracker and the circuit table, once found.
    EntryMemo active_memo;
    EntryMemo circuit_memo;
    // Its entry among the transient backends, once noted (holding it keeps the entry).
    EntryMemo transient_memo;
};

using SharedBackend = std::shared_ptr<const UpstreamBackend>;

// Fills the identity and shares the backend.
SharedBackend make_backend(UpstreamBackend backend);

// A backend made from a definition's settings, with its URL and socket path as written.
UpstreamBackend backend_from_definition(const UpstreamDefinition& definition);

// Whether the URL's host is an IP address literal or a local name (localhost, *.localhost,
// *.localdomain, *.localdomain6).
bool is_local_upstream_host(std::string_view url);

enum class UpstreamKind : std::uint8_t { Static, StaticUnix, Srv, StrictDns };
UpstreamKind upstream_kind(const UpstreamDefinition& definition);

// The one backend a Static or StaticUnix definition stands for, found without waiting.
// `transient`: the definition was made for the request (its URL names request data).
SharedBackend static_backend(const UpstreamDefinition& definition, bool transient = false);

// This thread's own copy of a backend shared by every worker: the request path copies and drops
// backend pointers many times, and a count shared by all workers would move its cache line
// between their cores on each of them.
SharedBackend thread_copy(const SharedBackend& shared);

// The backends one definition stands for now (possibly none); never fails.
boost::asio::awaitable<std::vector<SharedBackend>> resolve_upstream(
    const UpstreamDefinition& definition);

// The resolved address as text (IPv6 without brackets).
std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tarvex::http_proxy::selection
