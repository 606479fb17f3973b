#pragma once
// The task that owns one accepted TCP connection until it is closed: the PROXY
// header, the addresses, the TLS handshake with the host chosen by server name,
// the protocol choice and the protocol driver, and the graceful close on reload
// or stop.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/cancellation.hpp"
#include "modules/http-server/server/port_configuration.hpp"
#include "modules/http-server/server/request_entry.hpp"

namespace tarvex::http_server {

// Bounds each phase before a protocol driver runs, so that a silent client
// cannot hold a connection forever.
inline constexpr auto pre_protocol_phase_timeout = std::chrono::seconds(10);

struct TcpConnectionHandOver {
    boost::asio::ip::tcp::socket socket;
    // The peer's address, as the connection was accepted.
    boost::asio::ip::tcp::endpoint client;
    // The connection's own address when the listener's tells it (one bound to one address);
    // else the connection asks the system.
    std::optional<boost::asio::ip::tcp::endpoint> server;
    SharedPortConfiguration port;
    std::shared_ptr<core::CancellationToken> stop_token;
    bool http3 = false;
    SharedRequestHandler handler;
};

boost::asio::awaitable<void> drive_tcp_connection(TcpConnectionHandOver connection);

}  // namespace tarvex::http_server
