#include "modules/http-server/server/http_server.hpp"

#include "modules/http-server/server/quic/quic_listener.hpp"
#include "modules/http-server/server/quic_port.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "core/thread_memory.hpp"
#include "modules/http-server/server/accept_balance.hpp"
#include "modules/http-server/server/accepted_socket.hpp"
#include "modules/http-server/server/connection_events.hpp"
#include "modules/http-server/server/tcp_connection.hpp"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace tarvex::http_server {

namespace asio = boost::asio;
namespace obs = observability;
using boost::system::error_code;

namespace {

std::string system_error_text(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

const core::ServerConfigurationBlock* tcp_block(const core::ServerConfigurationBlock& global) {
    const auto* entries = global.find("tcp");
    if (entries == nullptr || entries->empty() || !entries->front().children)
        return nullptr;
    return &*entries->front().children;
}

const core::ServerConfigurationValue* first_argument(const core::ServerConfigurationBlock& block,
                                                     std::string_view name, bool& present) {
    const auto* entries = block.find(name);
    present = entries != nullptr;
    if (entries == nullptr || entries->empty() || entries->front().args.empty())
        return nullptr;
    return &entries->front().args.front();
}

// `port`: the server's, which a socket address must name; none to check the text alone.
Result<tcp::endpoint> parse_listen(std::string_view text, std::optional<std::uint16_t> port) {
    error_code ec;
    // A socket address: "a.b.c.d:port" or "[v6]:port".
    std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && colon + 1 < text.size()) {
        std::string_view host = text.substr(0, colon);
        std::string_view digits = text.substr(colon + 1);
        bool numeric = digits.size() <= 5 && std::all_of(digits.begin(), digits.end(), [](char c) {
                           return c >= '0' && c <= '9';
                       });
        std::optional<asio::ip::address> address;
        if (numeric && host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
            if (!ec)
                address = asio::ip::address(v6);
        } else if (numeric && host.find(':') == std::string_view::npos) {
            auto v4 = asio::ip::make_address_v4(std::string(host), ec);
            if (!ec)
                address = asio::ip::address(v4);
        }
        if (address) {
            unsigned value = static_cast<unsigned>(std::stoul(std::string(digits)));
            if (port && value != *port) {
                return make_error(fmt::format(
                    "tcp.listen address port {} does not match the configured HTTP port {}", value,
                    *port));
            }
            return tcp::endpoint(*address, static_cast<std::uint16_t>(value));
        }
    }
    auto v4 = asio::ip::make_address_v4(std::string(text), ec);
    if (!ec)
        return tcp::endpoint(v4, port.value_or(0));
    auto v6 = asio::ip::make_address_v6(std::string(text), ec);
    if (!ec && text.find('%') == std::string_view::npos)
        return tcp::endpoint(v6, port.value_or(0));
    return make_error(fmt::format("Invalid tcp.listen address '{}'", text));
}

Result<std::optional<std::int32_t>> read_buffer_size(const core::ServerConfigurationBlock& block,
                                                     std::string_view key) {
    bool present = false;
    const auto* value = first_argument(block, key, present);
    if (value == nullptr)
        return std::optional<std::int32_t>{};
    const std::int64_t* n = value->as_number();
    if (n == nullptr)
        return make_error(fmt::format("tcp.{} must be a number", key));
    if (*n < 0)
        return make_error(fmt::format("tcp.{} must be a non-negative integer", key));
    // Larger values are clamped: the socket option takes a signed 32-bit integer.
    return std::optional<std::int32_t>(
        static_cast<std::int32_t>(std::min<std::int64_t>(*n, INT32_MAX)));
}

bool resource_exhausted(const error_code& ec) {
    int v = ec.value();
    return ec.category() == boost::system::system_category() &&
           (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// Two descriptors the accept loops give back once accepting has used up the process's
// descriptors, and take again before they accept more: while connections fill every other
// slot, the process can still open what it needs (a file to serve, a log, an upstream
// connection, a pipe of its own) instead of failing everywhere at once. Held process-wide,
// shared by every listener and thread.
class DescriptorReserve {
  public:
    // What accept returns while the reserve is given back.
    static constexpr int not_held = -1;

    static DescriptorReserve& instance() {
        static DescriptorReserve reserve;
        return reserve;
    }

    // Holds the reserve, taking it again if it was given back; 0 when held (accepting may go
    // on), else the system error that kept it from being taken.
    int hold() {
        std::unique_lock guard(mutex_);
        for (int& fd : fds_) {
            if (fd >= 0)
                continue;
            fd = ::eventfd(0, EFD_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                close_all();
                return error;
            }
        }
        held_ = true;
        return 0;
    }

    // Gives the reserve back: its descriptors are free for anything but accepting.
    void release() {
        std::unique_lock guard(mutex_);
        close_all();
    }

    // Accepts one connection of `listener` (non-blocking) into `accepted`, in non-blocking
    // mode, with the peer's address in `peer`, unless the reserve has been given back: 0,
    // not_held, or the system error. No accept runs while the reserve is being given back, so
    // the descriptors it frees are not taken by a connection.
    int accept(int listener, int& accepted, tcp::endpoint& peer) {
        std::shared_lock guard(mutex_);
        if (!held_)
            return not_held;
        for (;;) {
            socklen_t length = static_cast<socklen_t>(peer.capacity());
            accepted = ::accept4(listener, peer.data(), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (accepted >= 0) {
                // An IPv4 or IPv6 address always fits.
                peer.resize(std::min<std::size_t>(length, peer.capacity()));
                return 0;
            }
            // A connection that went away before it was taken is not a failure of accepting.
            if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO)
                return errno;
        }
    }

  private:
    void close_all() {
        held_ = false;
        for (int& fd : fds_) {
            if (fd >= 0)
                ::close(std::exchange(fd, -1));
        }
    }

    std::shared_mutex mutex_;
    int fds_[2] = {-1, -1};
    bool held_ = false;
};

// A listening socket that a primary thread takes over; closed here if nobody does.
struct ListenerSocket {
    int fd = -1;
    bool v6 = false;
    // The address it is bound to, with the port the system chose for port 0.
    tcp::endpoint bound;
    ~ListenerSocket() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct ListenerShared {
    std::optional<std::int32_t> send_buf;
    std::optional<std::int32_t> recv_buf;
    std::shared_ptr<core::CancellationToken> stop_token;
    SharedPortState port_state;
    bool http3 = false;
    SharedRequestHandler handler;
    // How the threads serving the server's listeners share new connections; it holds the
    // stop token each thread hands its connections.
    std::unique_ptr<AcceptBalance> balance;
    // When an accept failure of any of the port's threads was last reported (steady clock,
    // in nanoseconds): a failure that hits every thread at once is still reported once.
    mutable std::atomic<std::int64_t> last_accept_report{INT64_MIN};
};

// Claims the report of an accept failure at `now` unless one was made less than a second ago.
bool claim_accept_report(const ListenerShared& shared, std::chrono::steady_clock::time_point now) {
    std::int64_t at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::int64_t last = shared.last_accept_report.load(std::memory_order_relaxed);
    while (last == INT64_MIN || at - last >= std::int64_t{1'000'000'000}) {
        if (shared.last_accept_report.compare_exchange_weak(last, at, std::memory_order_relaxed))
            return true;
    }
    return false;
}

// The system's text and code for system errors, as every other socket failure is written.
std::string accept_error_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return system_error_text(ec.value());
    return ec.message();
}

void report_accept_error(const PortState& state, const std::string& text) {
    SharedPortConfiguration port = state.load();
    obs::ObservabilityEmitter emitter =
        build_port_emitter(*port->observability, port->trace_sampler);
    log_server_error(emitter, "Failed to accept connection: " + text,
                     {{"error.type", obs::FixedText("tcp_accept_error")}, {"error.message", text}});
    count_connection_error(emitter, "tcp", "accept");
}

asio::awaitable<void> run_tcp_listener(std::shared_ptr<ListenerSocket> socket,
                                       std::shared_ptr<const ListenerShared> shared,
                                       std::size_t thread_index) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    AcceptBalance& balance = *shared->balance;
    error_code ec;
    int fd = std::exchange(socket->fd, -1);
    if (fd < 0) {
        balance.unavailable(thread_index);
        core::log_message(core::LogLevel::Error, "Failed to clone listener");
        co_return;
    }
    const bool socket_v6 = socket->v6;
    // Every connection of a listener bound to one address has that address as its own; only a
    // wildcard listener has to ask the system for each connection's.
    const std::optional<tcp::endpoint> local = socket->bound.address().is_unspecified()
                                                   ? std::nullopt
                                                   : std::optional<tcp::endpoint>(socket->bound);
    acceptor->assign(socket_v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        balance.unavailable(thread_index);
        core::log_message(core::LogLevel::Error,
                          "Failed to convert listener to the thread's event loop");
        co_return;
    }
    auto timer = std::make_shared<asio::steady_timer>(executor);
    DescriptorReserve::instance().hold();
    auto stop_hook = shared->stop_token->on_cancel(
        [executor, weak = std::weak_ptr(acceptor), weak_timer = std::weak_ptr(timer)] {
            asio::post(executor, [weak, weak_timer] {
                if (auto a = weak.lock()) {
                    error_code ignored;
                    a->close(ignored);
                }
                if (auto t = weak_timer.lock())
                    t->cancel();
            });
        });
    struct Unhook {
        std::shared_ptr<core::CancellationToken> token;
        core::CancellationToken::CallbackId id;
        ~Unhook() {
            if (id != 0)
                token->remove_callback(id);
        }
    } unhook{shared->stop_token, stop_hook};

    DescriptorReserve& reserve = DescriptorReserve::instance();
    // The loop accepts by itself, once the listener is readable, rather than through the
    // reactor: an accept must not run while the reserve is given back.
    acceptor->non_blocking(true, ec);
    // Accepting waits for the reserve only once it has run out of descriptors.
    bool exhausted = false;
    auto backoff = std::chrono::milliseconds(0);
    // Set while this thread leaves the queue to a less loaded one, until it is no longer far
    // above it or the deferral's deadline passes: then it accepts whatever the load, and
    // finding a connection still waiting marks that thread held up.
    std::optional<AcceptBalance::Deferral> deferred;
    std::chrono::steady_clock::time_point defer_until{};
    // How many of this thread's connections had ended at its last accept.
    std::int64_t ended_at_accept = balance.ended(thread_index);
    while (!shared->stop_token->is_cancelled()) {
        if (exhausted) {
            // Only a lack of descriptors (or memory) is waited out: a reserve the process may
            // not make at all does not stop accepting.
            if (int error = reserve.hold();
                error != 0 &&
                resource_exhausted(error_code(error, boost::system::system_category()))) {
                ec = error_code(error, boost::system::system_category());
                if (claim_accept_report(*shared, std::chrono::steady_clock::now()))
                    report_accept_error(*shared->port_state, accept_error_text(ec));
                backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
                timer->expires_after(backoff);
                co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            exhausted = false;
        }
        bool deadline_passed = false;
        if (!deferred) {
            if (balance.ended(thread_index) == ended_at_accept &&
                (deferred = balance.defer(thread_index))) {
                // Far more open connections than the least loaded thread: leave it the next
                // ones for up to a millisecond.
                defer_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
            }
        } else if (std::chrono::steady_clock::now() >= defer_until) {
            deadline_passed = true;
        } else if (!balance.defer(thread_index)) {
            // Its own connections have ended meanwhile, or the others have caught up.
            deferred.reset();
        }
        if (deferred && !deadline_passed) {
            // Looked at again every quarter of a millisecond, so that a thread whose own
            // connections end meanwhile does not idle out the whole deadline. Not woken by the
            // listener's readiness: that is reported again at once for as long as connections
            // wait, which they do while this thread leaves them. The accept at the deadline is
            // tried directly.
            timer->expires_at(std::min(
                defer_until, std::chrono::steady_clock::now() + std::chrono::microseconds(250)));
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        int accepted = -1;
        tcp::endpoint client;
        const int error = reserve.accept(acceptor->native_handle(), accepted, client);
        if (deferred && error == 0)
            balance.held_up(*deferred);
        deferred.reset();
        if (error == EAGAIN || error == EWOULDBLOCK) {
            co_await acceptor->async_wait(tcp::acceptor::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ec));
            if (shared->stop_token->is_cancelled())
                break;
            if (!ec)
                continue;
        } else if (error == DescriptorReserve::not_held) {
            // Another thread ran out and gave the reserve back.
            exhausted = true;
            backoff = std::max(backoff, std::chrono::milliseconds(10));
            timer->expires_after(backoff);
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        } else {
            ec = error == 0 ? error_code() : error_code(error, boost::system::system_category());
        }
        tcp::socket connection(executor);
        if (!ec) {
            // The reactor never frees the state it makes for a descriptor: it keeps it for the
            // next.
            core::LongLivedAllocations apart;
            assign_non_blocking(connection, socket_v6 ? tcp::v6() : tcp::v4(), accepted, ec);
            if (ec)
                ::close(accepted);
        }

        if (ec) {
            // Reported at most once a second; running out of descriptors or memory backs off
            // (10 ms growing to 1 s), so that the connections that would free them can run.
            if (claim_accept_report(*shared, std::chrono::steady_clock::now()))
                report_accept_error(*shared->port_state, accept_error_text(ec));
            if (resource_exhausted(ec)) {
                reserve.release();
                exhausted = true;
                backoff = backoff.count() == 0
                              ? std::chrono::milliseconds(10)
                              : std::min(backoff * 2, std::chrono::milliseconds(1000));
                timer->expires_after(backoff);
            } else {
                timer->expires_after(std::chrono::milliseconds(0));
            }
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        int one = 1;
        ::setsockopt(connection.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (shared->send_buf) {
            ::setsockopt(connection.native_handle(), SOL_SOCKET, SO_SNDBUF, &*shared->send_buf,
                         sizeof(std::int32_t));
        }
        if (shared->recv_buf) {
            ::setsockopt(connection.native_handle(), SOL_SOCKET, SO_RCVBUF, &*shared->recv_buf,
                         sizeof(std::int32_t));
        }
        balance.accepted(thread_index);
        asio::co_spawn(executor,
                       drive_tcp_connection(TcpConnectionHandOver{
                           std::move(connection), client, local, shared->port_state->load(),
                           balance.token(thread_index), shared->http3, shared->handler}),
                       asio::detached);
        ended_at_accept = balance.ended(thread_index);
        // One connection per turn: the new connection ran inline up to its first wait, and
        // the loop's other work runs before the next accept. Accepting without a pause while
        // the queue never empties (clients that reconnect as soon as their handshake is done)
        // would keep the thread to itself: no readiness polled, every started handshake
        // waiting for its last flight and every closed connection for its close. And the other
        // threads woken for the same burst get their share of it instead of finding the queue
        // emptied by whichever woke first.
        co_await asio::post(executor, asio::use_awaitable);
    }
    error_code ignored;
    acceptor->close(ignored);
}

bool mptcp_refused(int error) {
    switch (error) {
        case EPROTONOSUPPORT:  // not built into the kernel
        case ENOPROTOOPT:      // net.mptcp.enabled is 0
        case EAFNOSUPPORT:
        case EINVAL:
        case EPERM:  // a sandbox forbids it
        case EACCES:
            return true;
        default:
            return false;
    }
}

int system_socket(int family, int type, int protocol) {
    return ::socket(family, type, protocol);
}

// Sets the options of a new listening socket, binds it and, for the group, listens.
Result<int> bind_listener(int fd, const tcp::endpoint& endpoint, const TcpListenSettings& settings,
                          bool reuse_port) {
    int family = endpoint.address().is_v6() ? AF_INET6 : AF_INET;
    int one = 1;
    int zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reuse_port)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (settings.send_buf)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &*settings.send_buf, sizeof(int));
    if (settings.recv_buf)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*settings.recv_buf, sizeof(int));
    if (family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto native = endpoint;
    if (::bind(fd, native.data(), static_cast<socklen_t>(native.size())) != 0 ||
        (reuse_port && ::listen(fd, settings.backlog) != 0)) {
        int error = errno;
        ::close(fd);
        return make_error(system_error_text(error));
    }
    return fd;
}

// Opens one more listening socket of the port's group, with the protocol of its first.
Result<int> open_listener(const tcp::endpoint& endpoint, const TcpListenSettings& settings,
                          bool reuse_port, int protocol) {
    int family = endpoint.address().is_v6() ? AF_INET6 : AF_INET;
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return make_error(system_error_text(errno));
    return bind_listener(fd, endpoint, settings, reuse_port);
}

}  // namespace

ListenSocketChoice open_listen_socket(int family, bool multipath, std::string_view address_text,
                                      SocketCreator create) {
    ListenSocketChoice choice;
    if (multipath) {
        choice.fd = create(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
        if (choice.fd >= 0) {
            choice.multipath = true;
            return choice;
        }
        choice.error = errno;
        if (!mptcp_refused(choice.error))
            return choice;
        choice.warning = fmt::format(
            "MPTCP is not supported on this platform, falling back to standard TCP on {}",
            address_text);
    }
    choice.fd = create(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    choice.error = choice.fd < 0 ? errno : 0;
    return choice;
}

std::string format_listen_address(const tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) {
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    }
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

namespace {

// `port`: none for the checks that hold for every port (a socket address's port is then taken
// as it is written).
Result<TcpListenSettings> read_tcp_settings_for(const core::ServerConfigurationBlock& global,
                                                std::optional<std::uint16_t> port) {
    TcpListenSettings settings;
    const core::ServerConfigurationBlock* block = tcp_block(global);
    if (block != nullptr) {
        if (const auto* entries = block->find("listen"); entries && !entries->empty()) {
            for (const auto& arg : entries->front().args) {
                const std::string* text = arg.as_string();
                if (text == nullptr)
                    return make_error("tcp.listen must be a string");
                auto endpoint = parse_listen(*text, port);
                if (!endpoint)
                    return tl::unexpected(endpoint.error());
                settings.listen.push_back(*endpoint);
            }
        }
        bool present = false;
        const auto* multipath = first_argument(*block, "multipath", present);
        if (present) {
            const bool* flag = multipath ? multipath->as_boolean() : nullptr;
            settings.multipath = flag ? *flag : true;
        }
        if (const auto* backlog = first_argument(*block, "backlog", present)) {
            const std::int64_t* n = backlog->as_number();
            if (n == nullptr)
                return make_error("tcp.backlog must be a number");
            if (*n < INT32_MIN || *n > INT32_MAX) {
                return make_error("tcp.backlog must be a non-negative integer");
            }
            settings.backlog = static_cast<int>(*n);
        }
        auto send_buf = read_buffer_size(*block, "send_buf");
        if (!send_buf)
            return tl::unexpected(send_buf.error());
        settings.send_buf = *send_buf;
        auto recv_buf = read_buffer_size(*block, "recv_buf");
        if (!recv_buf)
            return tl::unexpected(recv_buf.error());
        settings.recv_buf = *recv_buf;
    }
    if (settings.listen.empty()) {
        settings.listen.push_back(tcp::endpoint(asio::ip::address_v6::any(), port.value_or(0)));
    }
    return settings;
}

}  // namespace

Result<TcpListenSettings> read_tcp_settings(const core::ServerConfigurationBlock& global,
                                            std::uint16_t port) {
    return read_tcp_settings_for(global, port);
}

Result<void> check_tcp_settings(const core::ServerConfigurationBlock& global) {
    auto settings = read_tcp_settings_for(global, std::nullopt);
    if (!settings)
        return tl::unexpected(settings.error());
    return {};
}

HttpServer::HttpServer(std::uint16_t port, SharedPortConfiguration initial,
                       SharedRequestHandler handler)
    : port_(port == 0 ? 80 : port),
      port_state_(std::make_shared<PortState>(std::move(initial))),
      handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
    std::lock_guard guard(lock_);
    for (const auto& token : tcp_stop_tokens_)
        token->cancel();
    for (const auto& token : quic_stop_tokens_)
        token->cancel();
}

Result<void> HttpServer::start(const core::ModuleStartContext& context) {
    return start_on(context.primary_task_senders);
}

std::vector<tcp::endpoint> HttpServer::bound_addresses() const {
    std::lock_guard guard(lock_);
    return bound_;
}

std::optional<TcpListenSettings> HttpServer::started_settings() const {
    std::lock_guard guard(lock_);
    return started_settings_;
}

// Every socket of a port, bound and listening but not yet served.
struct HttpServer::BoundListeners {
    struct Group {
        tcp::endpoint bound;  // with the port the system chose for port 0
        std::vector<std::shared_ptr<ListenerSocket>>
            sockets;  // one per primary thread, all one socket
    };
    std::size_t thread_count = 0;
    TcpListenSettings settings;
    std::vector<Group> groups;
    std::vector<std::pair<asio::ip::udp::endpoint, int>> quic;  // descriptors owned here

    ~BoundListeners() {
        for (auto& [address, fd] : quic) {
            if (fd >= 0)
                ::close(fd);
        }
    }
};

Result<void> HttpServer::bind_listeners(std::size_t thread_count) {
    bound_listeners_.reset();
    SharedPortConfiguration state = port_state_->load();
    auto settings = read_tcp_settings(*state->global_block, port_);
    if (!settings)
        return tl::unexpected(settings.error());
    auto bound = std::make_unique<BoundListeners>();
    bound->thread_count = std::max<std::size_t>(thread_count, 1);
    bound->settings = *settings;

    for (const tcp::endpoint& endpoint : settings->listen) {
        // The group's socket sets SO_REUSEPORT, which would also let a second server
        // share the port unnoticed: bind once without it first, so that a busy address fails
        // with the system's error.
        auto probe = open_listener(endpoint, *settings, false, IPPROTO_TCP);
        if (!probe) {
            return make_error(fmt::format("Failed to start HTTP server on port {}: {}", port_,
                                          probe.error().message()));
        }
        ::close(*probe);
        BoundListeners::Group group;
        group.bound = endpoint;
        // One listening socket, and for every further thread a duplicate of it: the threads
        // share one queue of incoming connections, and whichever thread is free to accept
        // takes the next one. Sockets of their own would have the system hash each connection
        // to a fixed thread, busy or not, and a thread held up by a long request or by a core
        // it shares would keep its connections waiting while the others idle.
        ListenSocketChoice choice =
            open_listen_socket(group.bound.address().is_v6() ? AF_INET6 : AF_INET,
                               settings->multipath, format_listen_address(endpoint), system_socket);
        if (choice.warning)
            core::log_message(core::LogLevel::Warn, *choice.warning);
        Result<int> fd = choice.fd < 0 ? make_error(system_error_text(choice.error))
                                       : bind_listener(choice.fd, group.bound, *settings, true);
        if (!fd) {
            return make_error(fmt::format("Failed to start HTTP server on port {}: {}", port_,
                                          fd.error().message()));
        }
        if (group.bound.port() == 0) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            ::getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &length);
            tcp::endpoint actual;
            std::memcpy(actual.data(), &address, length);
            group.bound.port(actual.port());
        }
        for (std::size_t i = 0; i < bound->thread_count; ++i) {
            auto socket = std::make_shared<ListenerSocket>();
            // A thread whose duplicate cannot be made gets none, says so when it starts, and
            // the other threads serve the socket.
            socket->fd = i == 0 ? *fd : ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
            socket->v6 = group.bound.address().is_v6();
            socket->bound = group.bound;
            group.sockets.push_back(std::move(socket));
        }
        bound->groups.push_back(std::move(group));
    }
    if (state->quic_configs) {
        // HTTP/3 on the same addresses and ports, one UDP socket each, kept across reloads.
        for (const auto& group : bound->groups) {
            asio::ip::udp::endpoint address(group.bound.address(), group.bound.port());
            auto fd = bind_quic_socket(address, port_);
            if (!fd)
                return tl::unexpected(fd.error());
            bound->quic.emplace_back(address, *fd);
        }
    }
    bound_listeners_ = std::move(bound);
    return {};
}

Result<void> HttpServer::start_on(const std::vector<core::PrimaryTaskSender>& threads) {
    // A server made by a reload has bound its sockets already, before any port switched.
    if (!bound_listeners_ ||
        bound_listeners_->thread_count != std::max<std::size_t>(threads.size(), 1)) {
        if (auto bound = bind_listeners(threads.size()); !bound)
            return bound;
    }
    std::unique_ptr<BoundListeners> bound = std::move(bound_listeners_);
    SharedPortConfiguration state = port_state_->load();
    auto stop_token = core::CancellationToken::create();
    auto shared = std::make_shared<ListenerShared>();
    shared->send_buf = bound->settings.send_buf;
    shared->recv_buf = bound->settings.recv_buf;
    shared->stop_token = stop_token;
    shared->port_state = port_state_;
    shared->http3 = !bound->quic.empty();
    shared->handler = handler_;
    // The connections of each thread stop with a token of the thread's: cancelled with the
    // server's, and counting the thread's connections.
    std::vector<std::shared_ptr<core::CancellationToken>> thread_tokens;
    for (std::size_t i = 0; i < threads.size(); ++i)
        thread_tokens.push_back(core::CancellationToken::create());
    {
        std::lock_guard guard(lock_);
        tcp_stop_tokens_.push_back(stop_token);
        tcp_stop_tokens_.insert(tcp_stop_tokens_.end(), thread_tokens.begin(), thread_tokens.end());
        started_settings_ = bound->settings;
    }
    shared->balance = std::make_unique<AcceptBalance>(std::move(thread_tokens));

    for (const auto& group : bound->groups) {
        core::log_message(core::LogLevel::Info, fmt::format("{} server listening on {}",
                                                            state->tls_acceptors ? "HTTPS" : "HTTP",
                                                            format_listen_address(group.bound)));
        for (std::size_t i = 0; i < threads.size(); ++i) {
            auto socket = group.sockets[i];
            threads[i].send(
                core::make_primary_task_factory([socket, shared, i]() -> asio::awaitable<void> {
                    return run_tcp_listener(socket, shared, i);
                }));
        }
        std::lock_guard guard(lock_);
        bound_.push_back(group.bound);
    }
    std::lock_guard guard(lock_);
    if (!bound->quic.empty()) {
        auto quic_stop = core::CancellationToken::create();
        QuicPortViewSource source = quic_port_view_source(port_state_, handler_);
        for (auto& [address, fd] : bound->quic) {
            if (auto started = start_quic_listener_on(std::exchange(fd, -1), address, port_,
                                                      threads, source, quic_stop);
                !started)
                return tl::unexpected(started.error());
        }
        quic_stop_tokens_.push_back(quic_stop);
    }
    return {};
}

}  // namespace tarvex::http_server
