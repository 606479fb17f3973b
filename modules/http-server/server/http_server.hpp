#pragma once
// The running HTTP server of one port: it opens the port's listening sockets once, gives every
// primary thread its own accept loop, and keeps serving across reloads, which only swap the
// port's configuration.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/cancellation.hpp"
#include "core/module.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "modules/http-server/server/port_configuration.hpp"
#include "modules/http-server/server/request_entry.hpp"

namespace tarvex::http_server {

// The settings of the global `tcp` block that `start` uses.
struct TcpListenSettings {
    std::vector<boost::asio::ip::tcp::endpoint> listen;
    int backlog = -1;
    std::optional<std::int32_t> send_buf;
    std::optional<std::int32_t> recv_buf;
    bool multipath = false;
    bool operator==(const TcpListenSettings&) const = default;
};

// Reads the `tcp` block of the global block for a server of `port`.
Result<TcpListenSettings> read_tcp_settings(const core::ServerConfigurationBlock& global,
                                            std::uint16_t port);
// What read_tcp_settings refuses whatever the port, with the same texts: the validation pass
// checks it before any server is made, so that a block every start would refuse is no valid
// configuration.
Result<void> check_tcp_settings(const core::ServerConfigurationBlock& global);

// "127.0.0.1:80", "[::1]:443".
std::string format_listen_address(const boost::asio::ip::tcp::endpoint& endpoint);

// The stream socket of a listener: multipath TCP when asked for and the kernel takes it,
// standard TCP otherwise.
struct ListenSocketChoice {
    int fd = -1;  // -1: the socket could not be made, `error` holds the system error
    int error = 0;
    bool multipath = false;
    // Set when multipath TCP was asked for and refused: the line to log for the address.
    std::optional<std::string> warning;
};

// socket(2) or a stand-in: a descriptor, or -1 with errno set.
using SocketCreator = int (*)(int family, int type, int protocol);

// Asks `create` for an MPTCP socket when `multipath` is on, and for a TCP one when it is
// off or the kernel refuses MPTCP (not built in, switched off, or forbidden). Other failures
// are errors of their own and are not retried.
ListenSocketChoice open_listen_socket(int family, bool multipath, std::string_view address_text,
                                      SocketCreator create);

class HttpServer final : public core::Module {
  public:
    HttpServer(std::uint16_t port, SharedPortConfiguration initial, SharedRequestHandler handler);
    // Stops every listener task this server started.
    ~HttpServer() override;

    std::string_view name() const override { return "http-server"; }
    std::any as_any() override { return static_cast<HttpServer*>(this); }
    Result<void> start(const core::ModuleStartContext& context) override;

    // Starts on the given primary threads' queues (what `start` does with the context's),
    // serving on the sockets `bind_listeners` bound, or binding them first.
    Result<void> start_on(const std::vector<core::PrimaryTaskSender>& threads);

    // Opens and binds every listening socket of the port (per listen address one TCP socket
    // for each of `thread_count` primary threads, and the UDP socket of HTTP/3) without
    // serving on any: a reload binds every new port this way before any port switches, and
    // drops the server, closing what it bound, when one cannot be bound.
    Result<void> bind_listeners(std::size_t thread_count);

    std::uint16_t port() const noexcept { return port_; }
    const SharedPortState& port_state() const noexcept { return port_state_; }
    // Publishes a new configuration; connections accepted under the old one close gracefully.
    void replace_configuration(SharedPortConfiguration next) {
        port_state_->replace(std::move(next));
    }
    // The addresses the server listens on once started (with the ports the system chose).
    std::vector<boost::asio::ip::tcp::endpoint> bound_addresses() const;
    // The `tcp` settings the listening sockets were opened with, once started.
    std::optional<TcpListenSettings> started_settings() const;

  private:
    struct BoundListeners;

    std::uint16_t port_;
    SharedPortState port_state_;
    SharedRequestHandler handler_;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<core::CancellationToken>> tcp_stop_tokens_;
    std::vector<std::shared_ptr<core::CancellationToken>> quic_stop_tokens_;
    std::vector<boost::asio::ip::tcp::endpoint> bound_;
    std::optional<TcpListenSettings> started_settings_;
    std::unique_ptr<BoundListeners> bound_listeners_;
};

}  // namespace tarvex::http_server
