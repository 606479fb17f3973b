#pragma once

// Opening one upstream connection: the address (a resolved one, the URL's host and port, or a
// Unix socket path), the TCP connect over every resolved address in turn, the optional PROXY
// header, the optional TLS handshake, and the HTTP/1.1 or HTTP/2 client on top.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http-client/proxy_header.hpp"
#include "http-client/tls_client.hpp"
#include "http-client/upstream_error.hpp"
#include "http-client/upstream_sender.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_client {

// Where a backend is, as its URL says: "http://host[:port][/base]" or "https://...".
struct UpstreamUrl {
    std::string text;  // the URL as configured
    bool https = false;
    std::string host;  // as the URL writes it (an IPv6 literal with brackets)
    std::uint16_t port = 80;
    bool explicit_port = false;
    std::string path;  // the path without query ("" when none)
};

// Reads an upstream URL; the error text tells what is wrong with it.
tl::expected<UpstreamUrl, std::string> parse_upstream_url(std::string_view text);

struct UpstreamEndpoint {
    UpstreamUrl url;
    std::optional<std::string> unix_path;
    // When set, the connect goes to exactly this address, without a lookup.
    std::optional<boost::asio::ip::tcp::endpoint> resolved;
};

struct ConnectOptions {
    std::optional<ProxyHeaderVersion> proxy_header;
    // The client's and the local address for the PROXY header; without them none is written.
    std::optional<ProxyHeaderAddresses> proxy_addresses;
    TlsClientOptions tls;  // its http2 and http2_only choose the protocol on plain TCP too
    // Where the connect's warnings go, with the request's trace context.
    observability::SharedObservabilityEmitter emitter;
    std::optional<http::TraceContext> trace_context;
};

struct ConnectMetrics {
    std::uint64_t tls_handshake_failures = 0;
    double tls_handshake_seconds = 0;
};

struct ConnectedSender {
    UpstreamSender sender;
    std::chrono::steady_clock::time_point established;
};

boost::asio::awaitable<UpstreamResult<ConnectedSender>> connect_backend(
    const UpstreamEndpoint& endpoint, const ConnectOptions& options, ConnectMetrics& metrics);

// The same, bounded by `timeout` (none: unbounded): running out of time is the time-out kind
// with "configured connection timeout elapsed". The time spent is added to `connect_seconds`.
boost::asio::awaitable<UpstreamResult<ConnectedSender>> connect_with_timeout(
    const UpstreamEndpoint& endpoint, const ConnectOptions& options, ConnectMetrics& metrics,
    std::optional<std::chrono::steady_clock::duration> timeout, double& connect_seconds);

// The text of a backend's IP address in pool keys and messages: IPv4-mapped IPv6 as IPv4, and
// an IPv6 address with its zone, if it has one.
std::string ip_text(const boost::asio::ip::address& address);

}  // namespace tarvex::http_client
