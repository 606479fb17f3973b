#pragma once

// Connecting to a FastCGI or SCGI back end named by a tcp:// or unix:// URL: host names are
// resolved off the I/O thread, every address is tried in turn, and the whole connect is
// bounded. Refused, unreachable and missing back ends are of the unavailable class (503).

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <tl/expected.hpp>

namespace tarvex::http_cgi {

struct GatewayError {
    bool unavailable = false;
    std::string text;
};

struct GatewayAddress {
    bool unix_socket = false;
    std::string path;
    std::string host;  // as written, brackets of an IPv6 literal removed
    std::string port;
    // host ":" port as the URL writes the host
    std::string display;
};

// `what` names the protocol in the texts ("FastCGI", "SCGI").
tl::expected<GatewayAddress, std::string> parse_gateway_url(std::string_view url,
                                                            std::string_view what);

inline constexpr std::chrono::seconds gateway_connect_timeout{10};

boost::asio::awaitable<tl::expected<boost::asio::generic::stream_protocol::socket, GatewayError>>
connect_gateway(const GatewayAddress& address);

// Reads with a bound: the error "timed out" when nothing came in time.
boost::asio::awaitable<tl::expected<std::size_t, std::string>> read_with_timeout(
    boost::asio::generic::stream_protocol::socket& socket, char* data, std::size_t size,
    std::chrono::nanoseconds timeout);

}  // namespace tarvex::http_cgi
