#pragma once

// The outbound HTTP client for the server's own requests (forwarded authentication, OCSP,
// certificate fetches, ACME, OTLP, DNS APIs): one call sends a request to a URL and gives back
// the whole response. It opens connections through the same connect, TLS and HTTP/1.1 or
// HTTP/2 layers as the reverse proxy, and reuses them through the worker's pool when called on
// a primary thread (or any thread: each thread has its own pool).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http-client/connect.hpp"
#include "http-client/upstream_error.hpp"
#include "types/http/header_map.hpp"

namespace tarvex::http_client {

struct FetchRequest {
    std::string method = "GET";
    // "http://host[:port]/path?query" or "https://...".
    std::string url;
    http::HeaderMap headers;  // lower-case names; host is set from the URL when missing
    std::string body;
    // Connect to this Unix socket instead of the URL's host.
    std::optional<std::string> unix_path;
    // Connect to this address instead of resolving the URL's host (which still names the
    // server in the Host field and TLS).
    std::optional<boost::asio::ip::tcp::endpoint> resolved;
    TlsClientOptions tls;  // http2 / http2_only also choose HTTP/2 over plain TCP
    std::optional<std::chrono::steady_clock::duration> connect_timeout = std::chrono::seconds(10);
    // The whole exchange, connect included; none: unbounded.
    std::optional<std::chrono::steady_clock::duration> timeout = std::chrono::seconds(30);
    // From the start to the response head (status and headers), connect included; the body
    // that follows is bounded by `timeout` alone. None: no separate limit.
    std::optional<std::chrono::steady_clock::duration> head_timeout;
    // Larger response bodies fail the fetch (see is_response_body_too_large); a body of
    // exactly this size is read.
    std::size_t max_response_body = 16 * 1024 * 1024;
    // Keep the connection for the next fetch to the same place.
    bool reuse = true;
};

struct FetchResponse {
    std::uint16_t status = 0;
    http::HeaderMap headers;
    std::string body;
    std::optional<http::HeaderMap> trailers;
};

boost::asio::awaitable<UpstreamResult<FetchResponse>> fetch(FetchRequest request);

// The message of the failure for a response body over `max_response_body`.
inline constexpr std::string_view response_body_too_large = "response body exceeds the limit";
bool is_response_body_too_large(const UpstreamError& error) noexcept;

}  // namespace tarvex::http_client
