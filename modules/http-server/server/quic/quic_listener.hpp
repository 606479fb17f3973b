#pragma once
// HTTP/3 listening for one address of a port: one UDP socket, bound once, served by every
// primary thread through its own duplicate and its own endpoint. The HTTP server's start calls
// `start_quic_listener` once per listen address of a port whose state has QUIC configurations;
// reloads keep the socket and only change what the port-view source returns.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/cancellation.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "modules/http-server/server/quic/quic_config.hpp"
#include "modules/http-server/util/quic_mt.hpp"

namespace tarvex::http_server {

inline constexpr std::size_t quic_cid_len = 8;

// Opens and binds the UDP socket of `address`, hands one listener task to every primary
// thread, and returns once every thread's socket duplicate was made. Its errors read "Failed to
// start HTTP/3 server on port {port}: ..."; a thread's endpoint that fails later is logged
// through the process logger. `stop` ends every listener task (gracefully) when cancelled.
Result<void> start_quic_listener(const boost::asio::ip::udp::endpoint& address, std::uint16_t port,
                                 const std::vector<core::PrimaryTaskSender>& threads,
                                 QuicPortViewSource port_view,
                                 std::shared_ptr<core::CancellationToken> stop);

// The two halves of `start_quic_listener`, for a server that binds every socket of a port
// before any of them serves: the bound socket (a descriptor the caller owns), then the start
// on it, which takes the descriptor over whatever it returns.
Result<int> bind_quic_socket(const boost::asio::ip::udp::endpoint& address, std::uint16_t port);
Result<void> start_quic_listener_on(int bound_fd, const boost::asio::ip::udp::endpoint& address,
                                    std::uint16_t port,
                                    const std::vector<core::PrimaryTaskSender>& threads,
                                    QuicPortViewSource port_view,
                                    std::shared_ptr<core::CancellationToken> stop);

}  // namespace tarvex::http_server
