#include "modules/http-server/server/tcp_connection.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/server_counters.hpp"
#include "core/thread_memory.hpp"
#include "modules/http-server/handler/deadline.hpp"
#include "modules/http-server/server/accepted_socket.hpp"
#include "modules/http-server/server/connection_events.hpp"
#include "modules/http-server/server/driver_settings.hpp"
#include "modules/http-server/server/http1_driver.hpp"
#include "modules/http-server/server/http2_driver.hpp"
#include "modules/http-server/server/tls_openssl.hpp"
#include "modules/http-server/util/proxy_protocol.hpp"

namespace tarvex::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace obs = observability;
using boost::system::error_code;

namespace {

http::SocketAddress socket_address(const tcp::endpoint& e) {
    return {e.address(), e.port()};
}

std::string client_text(const tcp::endpoint& e) {
    return fmt::format("{}:{}", canonical_ip_text(e.address()), e.port());
}

// The reload and stop tokens of one event loop's TLS and HTTP/2 connections. A token is
// registered once per loop rather than once per connection: a registration takes the token's
// lock, which every thread shares, and forgetting one searches the token's list of them, which
// held two entries per open connection of every thread. A connection joins the list of each
// of its tokens on its own loop, with no lock and no allocation; a cancelled token asks every
// connection on its list to finish. A token stays registered while the loop has connections,
// until it is cancelled.
class ShutdownWatch : public std::enable_shared_from_this<ShutdownWatch> {
    struct Entry;

  public:
    struct Member {
        Member* prev = nullptr;
        Member* next = nullptr;
        Entry* entry = nullptr;
        std::shared_ptr<core::CancellationToken> token;
        std::weak_ptr<GracefulShutdown> target;
    };

    explicit ShutdownWatch(const asio::any_io_executor& executor) : executor_(executor) {}
    ~ShutdownWatch() {
        for (const auto& entry : entries_) {
            if (auto token = entry->token.lock(); token && entry->id != 0)
                token->remove_callback(entry->id);
        }
    }
    ShutdownWatch(const ShutdownWatch&) = delete;
    ShutdownWatch& operator=(const ShutdownWatch&) = delete;

    // The watch of the loop that runs `executor` (made when the loop has none).
    static std::shared_ptr<ShutdownWatch> of(const asio::any_io_executor& executor) {
        struct Current {
            const asio::execution_context* context = nullptr;
            std::weak_ptr<ShutdownWatch> watch;
        };
        thread_local Current current;
        const asio::execution_context* context = &asio::query(executor, asio::execution::context);
        if (current.context == context) {
            if (auto watch = current.watch.lock())
                return watch;
        }
        auto watch = std::make_shared<ShutdownWatch>(executor);
        current = Current{context, watch};
        return watch;
    }

    // `target` is asked to finish, on this loop, once `token` is cancelled (soon, when it is).
    void join(Member& member, const std::shared_ptr<core::CancellationToken>& token,
              std::weak_ptr<GracefulShutdown> target) {
        if (!token)
            return;
        member.target = std::move(target);
        if (token->is_cancelled()) {
            asio::post(executor_, [target = member.target] {
                if (auto shutdown = target.lock())
                    shutdown->request();
            });
            return;
        }
        Entry* entry = nullptr;
        for (auto it = entries_.begin(); it != entries_.end();) {
            // A token gone uncancelled: its address may come back as another token's.
            if ((*it)->token.expired()) {
                it = entries_.erase(it);
                continue;
            }
            if ((*it)->raw == token.get())
                entry = it->get();
            ++it;
        }
        if (entry == nullptr) {
            entry = entries_.emplace_back(std::make_unique<Entry>()).get();
            entry->token = token;
            entry->raw = token.get();
            // Runs on the cancelling thread; the connections are asked on their own. When the
            // token has been cancelled meanwhile, it runs here, and what it posts finds this
            // member.
            entry->id = token->on_cancel(
                [weak = weak_from_this(), executor = executor_, raw = token.get()] {
                    asio::post(executor, [weak, raw] {
                        if (auto watch = weak.lock())
                            watch->fire(raw);
                    });
                });
        }
        member.token = token;
        member.entry = entry;
        member.prev = nullptr;
        member.next = entry->first;
        if (entry->first != nullptr)
            entry->first->prev = &member;
        entry->first = &member;
    }

    void leave(Member& member) {
        if (Entry* entry = std::exchange(member.entry, nullptr)) {
            if (member.prev != nullptr)
                member.prev->next = member.next;
            else
                entry->first = member.next;
            if (member.next != nullptr)
                member.next->prev = member.prev;
        }
        member.prev = member.next = nullptr;
        member.token.reset();
    }

  private:
    struct Entry {
        std::weak_ptr<core::CancellationToken> token;
        const core::CancellationToken* raw = nullptr;
        core::CancellationToken::CallbackId id = 0;
        Member* first = nullptr;
    };

    void fire(const core::CancellationToken* raw) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if ((*it)->raw != raw)
                continue;
            auto token = (*it)->token.lock();
            if (!token || !token->is_cancelled())
                continue;  // another token now lives where the cancelled one did
            std::unique_ptr<Entry> entry = std::move(*it);
            entries_.erase(it);
            // Taken off the list before any is asked: a request may end connections.
            std::vector<std::shared_ptr<GracefulShutdown>> targets;
            for (Member* member = entry->first; member != nullptr;) {
                Member* next = member->next;
                if (auto shutdown = member->target.lock())
                    targets.push_back(std::move(shutdown));
                member->entry = nullptr;
                member->prev = member->next = nullptr;
                member = next;
            }
            for (const auto& shutdown : targets)
                shutdown->request();
            return;
        }
    }

    asio::any_io_executor executor_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

// A connection's graceful shutdown, asked for when its port's configuration is replaced (the
// port token) or the server stops (the stop token).
std::shared_ptr<GracefulShutdown> watched_shutdown(
    const asio::any_io_executor& executor,
    const std::shared_ptr<core::CancellationToken>& port_token,
    const std::shared_ptr<core::CancellationToken>& stop_token) {
    struct Watched {
        GracefulShutdown shutdown;
        std::shared_ptr<ShutdownWatch> watch;
        ShutdownWatch::Member port;
        ShutdownWatch::Member stop;
        ~Watched() {
            watch->leave(port);
            watch->leave(stop);
        }
    };
    auto watched = std::make_shared<Watched>();
    watched->watch = ShutdownWatch::of(executor);
    std::shared_ptr<GracefulShutdown> shutdown(watched, &watched->shutdown);
    watched->watch->join(watched->port, port_token, shutdown);
    watched->watch->join(watched->stop, stop_token, shutdown);
    return shutdown;
}

// A session that failed (a fatal alert sent or received, or a connection that ended without
// the peer's close_notify, for which the library sent its own alert) has nothing more to say:
// the library refuses to shut it down.
bool session_failed(SSL* ssl) {
    return SSL_in_init(ssl) != 0;
}

bool mentions_resolution(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // OpenSSL reports a resolver that found no certificate as a failed certificate callback.
    return lowered.find("resolve") != std::string::npos ||
           lowered.find("resolution") != std::string::npos ||
           lowered.find("cert cb error") != std::string::npos;
}

std::string tls_error_text(const error_code& ec) {
    if (ec == beast::error::timeout)
        return "TLS handshake timed out";
    if (ec == asio::error::operation_aborted)
        return "connection closed by the server";
    return ec.message();
}

void report_driver_error(const ConnectionContext& context, bool http2, const Error& error) {
    tcp::endpoint client(context.client_address.ip, context.client_address.port);
    tcp::endpoint server(context.server_address.ip, context.server_address.port);
    std::string message = error.message();
    log_server_error(context.emitter,
                     fmt::format("{} connection error (client: {}): {}",
                                 http2 ? "HTTP/2" : "HTTP/1", client_text(client), message),
                     connection_error_attributes("tcp_connection_error", message, client, server));
}

// What a plain connection owns once its protocol is known: the coroutine that accepted it has
// ended by then (its frame, made for every kind of connection, is much larger than one
// protocol needs).
struct PlainConnection {
    PlainConnection(PlainStream stream, SharedPortConfiguration port_configuration,
                    std::shared_ptr<GracefulShutdown> graceful, SharedConnectionContext connection,
                    SharedRequestHandler request_handler)
        : port(std::move(port_configuration)),
          shutdown(std::move(graceful)),
          plain(std::move(stream)),
          context(std::move(connection)),
          handler(std::move(request_handler)) {}
    PlainConnection(const PlainConnection&) = delete;
    PlainConnection& operator=(const PlainConnection&) = delete;
    ~PlainConnection() {
        error_code ignored;
        plain.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    core::OpenConnectionGuard counted;
    SharedPortConfiguration port;
    std::shared_ptr<GracefulShutdown> shutdown;
    PlainStream plain;
    SharedConnectionContext context;
    SharedRequestHandler handler;
};

// Until a driver takes the shutdown request over, it cancels what the connection awaits.
void cancel_on_shutdown(const std::shared_ptr<PlainConnection>& connection) {
    connection->shutdown->on_request([weak = std::weak_ptr<PlainConnection>(connection)] {
        if (auto c = weak.lock()) {
            error_code ignored;
            c->plain.socket().cancel(ignored);
        }
    });
}

// What an HTTP/2 connection reports of a stream's protocol error, with its two addresses.
StreamErrorReporter stream_error_reporter(const ConnectionContext& context) {
    Http2StreamErrorReporter reporter(
        context.emitter, tcp::endpoint(context.client_address.ip, context.client_address.port),
        tcp::endpoint(context.server_address.ip, context.server_address.port));
    return [reporter](std::string_view error) { reporter(error); };
}

asio::awaitable<void> serve_plain_http2(std::shared_ptr<PlainConnection> connection,
                                        Http2Settings settings) {
    PlainConnection& c = *connection;
    // Named, not temporaries of the co_await expression: g++ 12 destroys such temporaries twice
    // when the coroutine resumes.
    StreamErrorReporter report_stream_error = stream_error_reporter(*c.context);
    SharedConnectionContext context = c.context;
    SharedRequestHandler handler = c.handler;
    Result<void> outcome = co_await run_http2_connection(c.plain, settings, *c.shutdown, context,
                                                         handler, std::move(report_stream_error));
    if (!outcome)
        report_driver_error(*c.context, true, outcome.error());
}

class PlainHttp1Connection;

// The plain HTTP/1 connections of one event loop. A reload or a stop reaches all of them
// through one registration per token and loop instead of one per connection, and the idle
// time-out of the parked ones (see PlainHttp1Connection) runs on one timer of the loop.
//
// A parked connection's descriptor is not the reactor's: the set watches all of them with an
// epoll set of its own, which alone is registered with the reactor. A parked connection then
// holds neither a pending wait nor the reactor's state for its descriptor; the descriptor goes
// back into a socket when bytes arrive.
//
// Once every connection of the set is parked (or gone) and none has been served for a while,
// the loop hands the memory its busy connections freed back to the system, once per quiet
// spell: a loop under load pays nothing for it.
class Http1ConnectionSet : public std::enable_shared_from_this<Http1ConnectionSet> {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Http1ConnectionSet(const asio::any_io_executor& executor)
        : executor_(executor), sweep_(executor), quiet_(executor) {
        open_ready();
    }
    ~Http1ConnectionSet() {
        for (const Watch& watch : watches_)
            watch.token->remove_callback(watch.id);
        // The epoll set stays with the thread, for the loop's next set.
        if (ready_)
            ready_->release();
    }
    Http1ConnectionSet(const Http1ConnectionSet&) = delete;
    Http1ConnectionSet& operator=(const Http1ConnectionSet&) = delete;

    // The set of the loop that runs `executor` (made when the loop has none).
    static std::shared_ptr<Http1ConnectionSet> of(const asio::any_io_executor& executor) {
        struct Current {
            const asio::execution_context* context = nullptr;
            std::weak_ptr<Http1ConnectionSet> set;
        };
        thread_local Current current;
        const asio::execution_context* context = &asio::query(executor, asio::execution::context);
        if (current.context == context) {
            if (auto set = current.set.lock())
                return set;
        }
        auto set = std::make_shared<Http1ConnectionSet>(executor);
        current = Current{context, set};
        return set;
    }

    const asio::any_io_executor& executor() const { return executor_; }

    void join(PlainHttp1Connection& connection);
    void leave(PlainHttp1Connection& connection);
    // Parks a connection whose descriptor the reactor has let go of: kept in the order of the
    // deadlines, watched until it becomes readable. False when it cannot be watched.
    bool park(PlainHttp1Connection& connection);
    // Ends the parking (the descriptor is no longer watched); nothing when not parked.
    void unpark(PlainHttp1Connection& connection);
    // A connection of the set serves requests (again).
    void stir() {
        stirred_ = true;
        served_ = true;
    }

  private:
    struct Watch {
        std::shared_ptr<core::CancellationToken> token;
        core::CancellationToken::CallbackId id = 0;
        std::size_t users = 0;
    };
    // The completion handler of the wait for the epoll set. It is destroyed without having run
    // only when the loop goes away: the parked connections, which nothing else owns, go too.
    struct ReadyWait {
        std::shared_ptr<Http1ConnectionSet> set;
        explicit ReadyWait(std::shared_ptr<Http1ConnectionSet> s) : set(std::move(s)) {}
        ReadyWait(ReadyWait&&) noexcept = default;
        ReadyWait(const ReadyWait&) = delete;
        ReadyWait& operator=(const ReadyWait&) = delete;
        ReadyWait& operator=(ReadyWait&&) = delete;
        ~ReadyWait() {
            if (set)
                set->abandon_parked();
        }
        void operator()(const error_code& ec) {
            std::shared_ptr<Http1ConnectionSet> s = std::move(set);
            s->ready(ec);
        }
    };
    void watch(const std::shared_ptr<core::CancellationToken>& token);
    void unwatch(const std::shared_ptr<core::CancellationToken>& token);
    void shut_down(const core::CancellationToken* token);
    void arm_sweep();
    void sweep();
    bool open_ready();
    void arm_ready();
    void ready(const error_code& ec);
    void abandon_parked();
    void watch_quiet();
    void quiet();

    asio::any_io_executor executor_;
    PlainHttp1Connection* first_ = nullptr;
    PlainHttp1Connection* first_parked_ = nullptr;
    PlainHttp1Connection* last_parked_ = nullptr;
    std::vector<Watch> watches_;
    asio::steady_timer sweep_;
    std::optional<Clock::time_point> sweep_at_;
    // The epoll set of the parked descriptors, made at the first parking.
    std::optional<asio::posix::stream_descriptor> ready_;
    bool ready_armed_ = false;
    bool abandoned_ = false;
    std::size_t joined_ = 0;
    std::size_t parked_count_ = 0;
    // The quiet spell: armed when no connection of the set is busy; `stirred_` tells whether
    // one was served since, `served_` whether any was since memory was last given back.
    asio::steady_timer quiet_;
    bool quiet_armed_ = false;
    bool stirred_ = false;
    bool served_ = false;
};

// A plain HTTP/1 connection. Between its requests, once it has waited a while for the next one
// without a coroutine (it is parked), it is only this object and its descriptor in the set's
// epoll set: the request loop's state, the stream, the socket, the connection context, the read
// buffer and the timers go when it parks and are made again when bytes arrive.
class PlainHttp1Connection {
  public:
    using Clock = std::chrono::steady_clock;

    PlainHttp1Connection(const asio::any_io_executor& executor, SharedPortConfiguration port,
                         std::shared_ptr<core::CancellationToken> stop_token,
                         SharedRequestHandler handler, tcp::endpoint client, tcp::endpoint server,
                         std::optional<std::uint16_t> listener_port, bool http3)
        : port_(std::move(port)),
          stop_token_(std::move(stop_token)),
          handler_(std::move(handler)),
          client_(socket_address(client)),
          server_(socket_address(server)),
          listener_port_(listener_port),
          http3_(http3),
          set_(Http1ConnectionSet::of(executor)) {
        set_->join(*this);
    }
    ~PlainHttp1Connection() {
        set_->leave(*this);
        if (active_) {
            error_code ignored;
            active_->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        } else if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_WR);
            ::close(fd_);
        }
    }
    PlainHttp1Connection(const PlainHttp1Connection&) = delete;
    PlainHttp1Connection& operator=(const PlainHttp1Connection&) = delete;

    // Serves the connection's first requests with the context made when it was accepted.
    static void start(std::shared_ptr<PlainHttp1Connection> self, tcp::socket socket,
                      SharedConnectionContext context, const HttpHostOptions& options) {
        PlainHttp1Connection& c = *self;
        c.activate(std::move(self), std::move(socket), std::move(context), http1_settings(options),
                   std::nullopt);
    }

    // A reload or the server's stop asks the connection to finish gracefully.
    void request_shutdown() {
        if (shutdown_requested_)
            return;
        shutdown_requested_ = true;
        if (active_) {
            active_->shutdown.request();
        } else if (parked_) {
            // The loop gives a next request its grace to arrive.
            resume(std::move(parked_self_), std::nullopt);
        }
    }

    // The parked connection has outlived the idle time-out: an idle keep-alive connection that
    // sent nothing more is simply closed.
    void expire() {
        set_->unpark(*this);
        std::shared_ptr<PlainHttp1Connection> last = std::move(parked_self_);
    }

    // Bytes (or the end) arrived on the parked connection.
    void readable() { resume(std::move(parked_self_), error_code{}); }

    // The loop goes away with the connection parked.
    void abandon() {
        set_->unpark(*this);
        std::shared_ptr<PlainHttp1Connection> last = std::move(parked_self_);
    }

    int parked_descriptor() const { return fd_; }
    const HttpPortConfiguration& port() const { return *port_; }
    const core::CancellationToken* stop_token() const { return stop_token_.get(); }
    const std::shared_ptr<core::CancellationToken>& port_token() const { return port_->port_token; }
    const std::shared_ptr<core::CancellationToken>& stop_token_handle() const {
        return stop_token_;
    }

  private:
    friend class Http1ConnectionSet;

    // What serves requests while bytes keep coming.
    struct Active {
        Active(tcp::socket socket, SharedConnectionContext connection, Http1Settings driver)
            : stream(std::move(socket)),
              context(std::move(connection)),
              settings(driver),
              deadline(std::make_shared<RequestDeadline>(stream.get_executor())),
              loop(make_http1_loop_state(stream)) {}
        ~Active() {
            // Its pending wait holds the deadline: let go of it.
            deadline->close();
        }
        PlainStream stream;
        SharedConnectionContext context;
        Http1Settings settings;
        GracefulShutdown shutdown;
        beast::flat_buffer buffer;
        std::shared_ptr<RequestDeadline> deadline;
        std::shared_ptr<Http1LoopState> loop;
    };

    // The connection context, as drive_tcp_connection makes it for a new connection.
    SharedConnectionContext make_context(Http1Settings& settings) const {
        const HttpPortConfiguration& port = *port_;
        HttpHostOptions options = lookup_host_options(*port.host_options, server_.ip, std::nullopt);
        settings = http1_settings(options);
        const obs::ObservabilityEmitter default_emitter({}, port.trace_sampler);
        obs::ObservabilityEmitter emitter = select_connection_emitter(
            *port.observability, server_.ip, std::nullopt, default_emitter);
        return build_connection_context(ConnectionContextInputs{.emitter = std::move(emitter),
                                                                .client_address = client_,
                                                                .server_address = server_,
                                                                .encrypted = false,
                                                                .host_options = &options,
                                                                .http3 = http3_,
                                                                .listener_port = listener_port_},
                                        port);
    }

    // Runs the request loop on a coroutine bound to a new request deadline, as long as bytes
    // keep coming; `resumed` is the outcome of the parked wait that ended.
    void activate(std::shared_ptr<PlainHttp1Connection> self, tcp::socket socket,
                  SharedConnectionContext context, Http1Settings settings,
                  std::optional<error_code> resumed) {
        active_ = std::make_unique<Active>(std::move(socket), std::move(context), settings);
        set_->stir();
        Active& a = *active_;
        if (resumed_deadline_)
            resume_http1_idle_deadline(*a.loop, *std::exchange(resumed_deadline_, std::nullopt));
        if (shutdown_requested_)
            a.shutdown.request();
        auto executor = a.stream.get_executor();
        auto slot = a.deadline->slot();
        // Whatever comes next happens after the coroutine and its spawn have wholly ended: the
        // spawn's cancellation handler lives in the deadline that parking lets go of.
        auto ended = [self, executor](std::exception_ptr, bool park) mutable {
            asio::post(executor, [self = std::move(self), park]() mutable {
                if (park)
                    park_now(std::move(self));
            });
        };
        asio::co_spawn(executor, burst(std::move(self), resumed),
                       asio::bind_cancellation_slot(slot, std::move(ended)));
    }

    // True when the connection parks.
    static asio::awaitable<bool> burst(std::shared_ptr<PlainHttp1Connection> self,
                                       std::optional<error_code> resumed) {
        Active& a = *self->active_;
        Result<bool> outcome =
            co_await run_http1_until_idle(a.stream, a.buffer, *a.loop, a.settings, a.shutdown,
                                          a.context, *self->handler_, a.deadline.get(), resumed);
        if (!outcome) {
            report_driver_error(*a.context, false, outcome.error());
            co_return false;
        }
        co_return *outcome;
    }

    static void park_now(std::shared_ptr<PlainHttp1Connection> self) {
        PlainHttp1Connection& c = *self;
        const Clock::time_point deadline = http1_idle_deadline(*c.active_->loop);
        if (c.shutdown_requested_) {
            // The request came after the loop decided to park: the loop takes it (with the
            // grace a next request gets to arrive).
            c.resumed_deadline_ = deadline;
            SharedConnectionContext context = c.active_->context;
            Http1Settings settings = c.active_->settings;
            tcp::socket socket = c.active_->stream.release_socket();
            c.active_.reset();
            c.activate(std::move(self), std::move(socket), std::move(context), settings,
                       std::nullopt);
            return;
        }
        tcp::socket socket = c.active_->stream.release_socket();
        c.active_.reset();
        error_code ec;
        const int fd = socket.release(ec);
        if (ec)
            return;  // the socket closes with the connection
        c.fd_ = fd;
        c.deadline_ = deadline;
        // A connection that cannot be watched is closed as if its idle time had run out.
        if (c.set_->park(c))
            c.parked_self_ = std::move(self);
    }

    // Gives the parked descriptor back to a socket and runs the request loop again.
    static void resume(std::shared_ptr<PlainHttp1Connection> self,
                       std::optional<error_code> resumed) {
        PlainHttp1Connection& c = *self;
        c.set_->unpark(c);
        tcp::socket socket(c.set_->executor());
        error_code ec;
        {
            // The reactor never frees the state it makes for a descriptor: it keeps it for the
            // next.
            core::LongLivedAllocations apart;
            // The descriptor was non-blocking when it parked.
            assign_non_blocking(socket, c.server_.ip.is_v4() ? tcp::v4() : tcp::v6(), c.fd_, ec);
        }
        if (ec)
            return;  // the descriptor closes with the connection
        c.fd_ = -1;
        c.resumed_deadline_ = c.deadline_;
        Http1Settings settings;
        SharedConnectionContext context = c.make_context(settings);
        c.activate(std::move(self), std::move(socket), std::move(context), settings, resumed);
    }

    core::OpenConnectionGuard counted_;
    int fd_ = -1;  // while parked; the active stream holds the socket otherwise
    bool shutdown_requested_ = false;
    bool parked_ = false;
    SharedPortConfiguration port_;
    std::shared_ptr<core::CancellationToken> stop_token_;
    SharedRequestHandler handler_;
    http::SocketAddress client_;
    http::SocketAddress server_;
    std::optional<std::uint16_t> listener_port_;
    bool http3_ = false;
    // When a parked connection's wait for its next head times out.
    Clock::time_point deadline_{};
    std::optional<Clock::time_point> resumed_deadline_;
    std::unique_ptr<Active> active_;
    // While parked nothing else owns the connection.
    std::shared_ptr<PlainHttp1Connection> parked_self_;
    std::shared_ptr<Http1ConnectionSet> set_;
    // The set's lists: every connection, and the parked ones by deadline.
    PlainHttp1Connection* prev_ = nullptr;
    PlainHttp1Connection* next_ = nullptr;
    PlainHttp1Connection* prev_parked_ = nullptr;
    PlainHttp1Connection* next_parked_ = nullptr;
};

void Http1ConnectionSet::join(PlainHttp1Connection& c) {
    c.next_ = first_;
    if (first_ != nullptr)
        first_->prev_ = &c;
    first_ = &c;
    ++joined_;
    watch(c.port_token());
    watch(c.stop_token_handle());
}

void Http1ConnectionSet::leave(PlainHttp1Connection& c) {
    unpark(c);
    if (c.prev_ != nullptr)
        c.prev_->next_ = c.next_;
    else
        first_ = c.next_;
    if (c.next_ != nullptr)
        c.next_->prev_ = c.prev_;
    c.prev_ = c.next_ = nullptr;
    --joined_;
    unwatch(c.port_token());
    unwatch(c.stop_token_handle());
    watch_quiet();
}

bool Http1ConnectionSet::park(PlainHttp1Connection& c) {
    if (!ready_ && !open_ready())
        return false;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = &c;
    if (::epoll_ctl(ready_->native_handle(), EPOLL_CTL_ADD, c.fd_, &event) != 0)
        return false;
    // Deadlines mostly grow in the order connections park: the place is found from the end.
    PlainHttp1Connection* after = last_parked_;
    while (after != nullptr && after->deadline_ > c.deadline_)
        after = after->prev_parked_;
    c.prev_parked_ = after;
    c.next_parked_ = after != nullptr ? after->next_parked_ : first_parked_;
    if (c.next_parked_ != nullptr)
        c.next_parked_->prev_parked_ = &c;
    else
        last_parked_ = &c;
    if (after != nullptr)
        after->next_parked_ = &c;
    else
        first_parked_ = &c;
    c.parked_ = true;
    ++parked_count_;
    if (first_parked_ == &c)
        arm_sweep();
    if (!ready_armed_)
        arm_ready();
    watch_quiet();
    return true;
}

void Http1ConnectionSet::unpark(PlainHttp1Connection& c) {
    if (!c.parked_)
        return;
    c.parked_ = false;
    --parked_count_;
    // Taken out even when the descriptor closes next: a copy of it held elsewhere (a child
    // process) would keep it in the set.
    ::epoll_ctl(ready_->native_handle(), EPOLL_CTL_DEL, c.fd_, nullptr);
    if (c.prev_parked_ != nullptr)
        c.prev_parked_->next_parked_ = c.next_parked_;
    else
        first_parked_ = c.next_parked_;
    if (c.next_parked_ != nullptr)
        c.next_parked_->prev_parked_ = c.prev_parked_;
    else
        last_parked_ = c.prev_parked_;
    c.prev_parked_ = c.next_parked_ = nullptr;
    // With nothing parked the wait ends, so that a loop with nothing else to do can finish.
    if (first_parked_ == nullptr && ready_armed_ && !abandoned_) {
        error_code ignored;
        ready_->cancel(ignored);
    }
}

// The epoll set of a thread's parked descriptors: made once, with the thread's first set (at
// its first connection), and kept until the thread ends. Made at its first parking, it could
// take one of the descriptors given back for when accepting has run out.
int thread_epoll_set() {
    struct Held {
        int fd = -1;
        ~Held() {
            if (fd >= 0)
                ::close(fd);
        }
    };
    thread_local Held held;
    if (held.fd < 0)
        held.fd = ::epoll_create1(EPOLL_CLOEXEC);
    return held.fd;
}

bool Http1ConnectionSet::open_ready() {
    const int fd = thread_epoll_set();
    if (fd < 0)
        return false;
    error_code ec;
    ready_.emplace(executor_);
    ready_->assign(fd, ec);
    if (ec) {
        ready_.reset();  // it never held the descriptor
        return false;
    }
    return true;
}

void Http1ConnectionSet::arm_ready() {
    ready_armed_ = true;
    ready_->async_wait(asio::posix::descriptor_base::wait_read, ReadyWait(shared_from_this()));
}

void Http1ConnectionSet::ready(const error_code& ec) {
    ready_armed_ = false;
    if (!ec) {
        // The reactor reports the epoll set edge-triggered: take every ready descriptor.
        constexpr int batch = 64;
        epoll_event events[batch];
        for (;;) {
            const int n = ::epoll_wait(ready_->native_handle(), events, batch, 0);
            if (n < 0 && errno == EINTR)
                continue;
            for (int i = 0; i < n; ++i)
                static_cast<PlainHttp1Connection*>(events[i].data.ptr)->readable();
            if (n < batch)
                break;
        }
    }
    // The loop is single-threaded: nothing becomes ready unseen between the last look and the
    // new wait.
    if (first_parked_ != nullptr)
        arm_ready();
}

void Http1ConnectionSet::abandon_parked() {
    abandoned_ = true;
    while (first_parked_ != nullptr)
        first_parked_->abandon();
}

// How long a loop with no busy connection waits before it gives memory back: long enough that
// a loop between two bursts of a steady load does not pay for it.
constexpr auto quiet_delay = std::chrono::seconds(1);

void Http1ConnectionSet::watch_quiet() {
    if (quiet_armed_ || !served_ || parked_count_ == 0 || parked_count_ != joined_ || abandoned_)
        return;
    quiet_armed_ = true;
    stirred_ = false;
    quiet_.expires_after(quiet_delay);
    quiet_.async_wait([weak = weak_from_this()](const error_code& ec) {
        if (ec)
            return;
        if (auto set = weak.lock()) {
            set->quiet_armed_ = false;
            set->quiet();
        }
    });
}

void Http1ConnectionSet::quiet() {
    // Busy again: the connection that parks or ends next watches for the next quiet spell.
    if (parked_count_ != joined_)
        return;
    if (stirred_) {
        watch_quiet();
        return;
    }
    served_ = false;
    core::release_idle_memory();
}

void Http1ConnectionSet::watch(const std::shared_ptr<core::CancellationToken>& token) {
    if (!token)
        return;
    for (Watch& w : watches_) {
        if (w.token == token) {
            ++w.users;
            return;
        }
    }
    Watch& w = watches_.emplace_back(Watch{token, 0, 1});
    // Runs on the cancelling thread; the connections are touched on their own.
    w.id = token->on_cancel([weak = weak_from_this(), executor = executor_, raw = token.get()] {
        asio::post(executor, [weak, raw] {
            if (auto set = weak.lock())
                set->shut_down(raw);
        });
    });
}

void Http1ConnectionSet::unwatch(const std::shared_ptr<core::CancellationToken>& token) {
    if (!token)
        return;
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->token == token) {
            if (--it->users == 0) {
                it->token->remove_callback(it->id);
                watches_.erase(it);
            }
            return;
        }
    }
}

void Http1ConnectionSet::shut_down(const core::CancellationToken* token) {
    // A connection that cannot be resumed goes away in its turn: the next is taken first.
    PlainHttp1Connection* next = nullptr;
    for (PlainHttp1Connection* c = first_; c != nullptr; c = next) {
        next = c->next_;
        if (c->port_token().get() == token || c->stop_token() == token)
            c->request_shutdown();
    }
}

// The idle time-out of parked connections is coarse: they are closed in batches, a little
// after their deadlines, by one timer.
constexpr auto sweep_slack = std::chrono::milliseconds(100);

void Http1ConnectionSet::arm_sweep() {
    if (first_parked_ == nullptr)
        return;
    const Clock::time_point at = first_parked_->deadline_ + sweep_slack;
    if (sweep_at_ && *sweep_at_ <= at)
        return;
    sweep_at_ = at;
    sweep_.expires_at(at);
    sweep_.async_wait([weak = weak_from_this()](const error_code& ec) {
        if (ec)
            return;
        if (auto set = weak.lock()) {
            set->sweep_at_.reset();
            set->sweep();
        }
    });
}

void Http1ConnectionSet::sweep() {
    const Clock::time_point now = Clock::now();
    while (first_parked_ != nullptr && first_parked_->deadline_ <= now)
        first_parked_->expire();
    arm_sweep();
}

// A TLS connection: made before the handshake, so that once its protocol is chosen the
// coroutine that accepted it can end (its frame, made for every kind of connection, is much
// larger than one protocol needs). Between its requests an HTTP/1 connection is then only this
// object, the socket's wait for readability with a plain completion handler and its timers;
// OpenSSL's record buffers are given back meanwhile.
struct TlsConnection {
    explicit TlsConnection(PlainStream plain) : stream(std::move(plain), front_ssl_context()) {}
    ~TlsConnection() {
        if (deadline) {
            // Its pending wait holds the deadline: let go of it.
            deadline->close();
        }
        if (gauge_emitter)
            update_tls_connections_active(*gauge_emitter, host_label, -1);
    }
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // Runs the requests that are there (or resumes the wait that found none) on a coroutine
    // bound to the request deadline, as long as bytes keep coming.
    static void serve(std::shared_ptr<TlsConnection> self, std::optional<error_code> resumed) {
        TlsConnection& c = *self;
        auto executor = c.stream.get_executor();
        if (resumed || !c.deadline) {
            // Each spawn gets a deadline (and a cancellation slot) of its own: a slot that a
            // spawn has been bound to is not bound to another.
            if (c.deadline)
                c.deadline->close();
            c.deadline = std::make_shared<RequestDeadline>(executor);
        }
        auto slot = c.deadline->slot();
        // The wait (or the goodbye) begins only once the coroutine and its spawn have ended.
        auto ended = [self, executor](std::exception_ptr, bool park) mutable {
            asio::post(executor, [self = std::move(self), park]() mutable {
                if (!park) {
                    if (session_failed(self->stream.native_handle()))
                        return;
                    auto executor = self->stream.get_executor();
                    asio::co_spawn(executor, say_goodbye(std::move(self)), asio::detached);
                    return;
                }
                auto& socket = self->stream.next_layer().socket();
                socket.async_wait(tcp::socket::wait_read,
                                  [self = std::move(self)](const error_code& ec) mutable {
                                      serve(std::move(self), ec);
                                  });
            });
        };
        asio::co_spawn(executor, burst(std::move(self), resumed),
                       asio::bind_cancellation_slot(slot, std::move(ended)));
    }

    // True when the connection parks.
    static asio::awaitable<bool> burst(std::shared_ptr<TlsConnection> self,
                                       std::optional<error_code> resumed) {
        TlsConnection& c = *self;
        Result<bool> outcome =
            co_await run_http1_until_idle(c.stream, c.buffer, *c.loop, c.settings, *c.shutdown,
                                          c.context, *c.handler, c.deadline.get(), resumed);
        if (!outcome) {
            report_driver_error(*c.context, false, outcome.error());
            co_return false;
        }
        co_return *outcome;
    }

    // Say goodbye properly, but do not wait long for a peer that does not answer.
    static asio::awaitable<void> say_goodbye(std::shared_ptr<TlsConnection> self) {
        error_code ec;
        self->stream.expires_after(std::chrono::seconds(1));
        co_await self->stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }

    std::optional<core::OpenConnectionGuard> counted;
    TlsStream stream;
    // What an HTTP/1 connection keeps once the accepting coroutine has handed it over.
    SharedPortConfiguration port;
    std::shared_ptr<GracefulShutdown> shutdown;
    SharedConnectionContext context;
    SharedRequestHandler handler;
    Http1Settings settings;
    beast::flat_buffer buffer;
    std::shared_ptr<RequestDeadline> deadline;
    std::shared_ptr<Http1TlsLoopState> loop;
    std::optional<obs::ObservabilityEmitter> gauge_emitter;
    std::string host_label;
};

asio::awaitable<void> serve_tls_http2(std::shared_ptr<TlsConnection> connection,
                                      Http2Settings settings) {
    TlsConnection& c = *connection;
    // Named, not temporaries of the co_await expression: g++ 12 destroys such temporaries twice
    // when the coroutine resumes.
    StreamErrorReporter report_stream_error = stream_error_reporter(*c.context);
    SharedConnectionContext context = c.context;
    SharedRequestHandler handler = c.handler;
    Result<void> outcome = co_await run_http2_connection(c.stream, settings, *c.shutdown, context,
                                                         handler, std::move(report_stream_error));
    if (!outcome)
        report_driver_error(*c.context, true, outcome.error());
    if (session_failed(c.stream.native_handle()))
        co_return;
    // Say goodbye properly, but do not wait long for a peer that does not answer.
    error_code ec;
    c.stream.expires_after(std::chrono::seconds(1));
    co_await c.stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> drive_tcp_connection(TcpConnectionHandOver handover) {
    std::optional<core::OpenConnectionGuard> counted;
    counted.emplace();
    const HttpPortConfiguration& port = *handover.port;
    auto executor = co_await asio::this_coro::executor;
    // The loop gives back what its connections used once they stop coming.
    core::note_thread_busy(executor);
    PlainStream plain(std::move(handover.socket));

    // A reload (the port token) or the server's stop (the stop token) asks the
    // connection to finish gracefully; before a driver runs, that ends the
    // current phase. A plain HTTP/1 connection without a PROXY header to wait for has no
    // phase before its driver, whose connection set watches the tokens itself.
    std::shared_ptr<GracefulShutdown> shutdown;
    auto watch_tokens = [&] {
        shutdown = watched_shutdown(executor, port.port_token, handover.stop_token);
        shutdown->on_request([&plain] {
            error_code ignored;
            plain.socket().cancel(ignored);
        });
    };
    if (port.protocol_proxy || port.tls_acceptors)
        watch_tokens();

    tcp::endpoint client, server;
    bool addresses_known = false;
    std::optional<std::uint16_t> listener_port;
    if (port.protocol_proxy) {
        plain.expires_after(pre_protocol_phase_timeout);
        ProxyHeaderResult header = co_await read_proxy_header(plain);
        plain.expires_never();
        if (!header) {
            std::string message = header.error().message;
            if (header.error().kind == ProxyHeaderError::Kind::Io && shutdown->requested()) {
                message = "connection closed by the server";
            } else if (header.error().kind == ProxyHeaderError::Kind::Io &&
                       message == boost::system::error_code(beast::error::timeout).message()) {
                message = "timed out waiting for the PROXY protocol header";
            }
            obs::ObservabilityEmitter emitter =
                build_port_emitter(*port.observability, port.trace_sampler);
            log_server_error(emitter, "Failed to read PROXY protocol header: " + message,
                             {{"error.type", obs::FixedText("tcp_proxy_protocol_error")},
                              {"error.message", message}});
            count_connection_error(emitter, "tcp", "proxy_protocol");
            co_return;
        }
        if (header->has_value()) {
            client = (*header)->first;
            server = (*header)->second;
            addresses_known = true;
            if (handover.server) {
                listener_port = handover.server->port();
            } else {
                error_code ec;
                tcp::endpoint local = plain.socket().local_endpoint(ec);
                if (!ec)
                    listener_port = local.port();
            }
        }
    }
    if (!addresses_known) {
        client = handover.client;
        if (handover.server) {
            server = *handover.server;
        } else {
            error_code ec;
            server = plain.socket().local_endpoint(ec);
            if (ec) {
                log_server_error(build_port_emitter(*port.observability, port.trace_sampler),
                                 "Failed to get local address",
                                 {{"error.type", obs::FixedText("tcp_local_addr_error")}});
                co_return;
            }
        }
    }

    const obs::ObservabilityEmitter default_emitter({}, port.trace_sampler);
    obs::ObservabilityEmitter emitter = select_connection_emitter(
        *port.observability, server.address(), std::nullopt, default_emitter);

    if (!port.tls_acceptors) {
        HttpHostOptions options =
            lookup_host_options(*port.host_options, server.address(), std::nullopt);
        bool http2 = options.protocols.h2c;
        if (!http2 && !options.protocols.h1) {
            log_server_error(emitter,
                             fmt::format("Plain TCP listener requires HTTP/1.x or h2c support "
                                         "(client: {})",
                                         client_text(client)),
                             address_attributes("tcp_http1_required", client, server));
            co_return;
        }
        SharedConnectionContext context = build_connection_context(
            ConnectionContextInputs{.emitter = std::move(emitter),
                                    .client_address = socket_address(client),
                                    .server_address = socket_address(server),
                                    .encrypted = false,
                                    .host_options = &options,
                                    .http3 = handover.http3,
                                    .listener_port = listener_port},
            port);
        if (!http2) {
            // What is left of the connection while it is parked.
            auto connection = std::allocate_shared<PlainHttp1Connection>(
                core::LongLivedAllocator<PlainHttp1Connection>(), executor, handover.port,
                handover.stop_token, std::move(handover.handler), client, server, listener_port,
                handover.http3);
            PlainHttp1Connection::start(std::move(connection), plain.release_socket(),
                                        std::move(context), options);
            co_return;
        }
        if (!shutdown)
            watch_tokens();
        auto held =
            std::make_shared<PlainConnection>(std::move(plain), handover.port, shutdown,
                                              std::move(context), std::move(handover.handler));
        cancel_on_shutdown(held);
        asio::co_spawn(executor, serve_plain_http2(std::move(held), http2_settings(options)),
                       asio::detached);
        co_return;
    }

    // TLS: the client hello is read first; its server name chooses the host.
    const HostFilterMap<TlsHostEntry>& acceptors = *port.tls_acceptors;
    std::string host_label;
    HandshakeSelection selection;
    selection.choose = [&](const std::optional<std::string>& raw) -> tls::SharedTlsAcceptor {
        const TlsHostEntry* entry = nullptr;
        if (raw) {
            // Server names are compared without regard to case: the table holds them in lower
            // case.
            std::optional<std::string> name = normalize_host_name(*raw);
            entry = acceptors.lookup(server.address(),
                                     name ? std::optional<std::string_view>(*name) : std::nullopt);
        } else {
            entry = acceptors.lookup_by_address(server.address());
            if (entry == nullptr && acceptors.default_value)
                entry = &*acceptors.default_value;
        }
        if (entry == nullptr)
            return nullptr;
        host_label = entry->host_label;
        return entry->acceptor;
    };
    auto tls = std::make_shared<TlsConnection>(std::move(plain));
    TlsStream& stream = tls->stream;
    shutdown->on_request([&stream] {
        error_code ignored;
        beast::get_lowest_layer(stream).socket().cancel(ignored);
    });
    attach_handshake_selection(stream.native_handle(), &selection);
    stream.expires_after(pre_protocol_phase_timeout);
    error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    stream.expires_never();
    attach_handshake_selection(stream.native_handle(), nullptr);

    std::optional<std::string> server_name;
    if (selection.raw_name)
        server_name = normalize_host_name(*selection.raw_name);
    std::optional<std::string_view> name_view;
    if (server_name)
        name_view = *server_name;

    if (ec) {
        std::string error =
            selection.context_error.empty() ? tls_error_text(ec) : selection.context_error;
        if (!selection.hello_seen) {
            log_server_error(
                emitter,
                fmt::format("Failed to start TLS handshake (client: {}) {}", client_text(client),
                            error),
                connection_error_attributes("tcp_tls_handshake_error", error, client, server));
            count_connection_error(emitter, "tcp", "tls_handshake");
            co_return;
        }
        obs::ObservabilityEmitter tls_emitter = select_connection_emitter(
            *port.observability, server.address(), name_view, default_emitter);
        std::string message = fmt::format("Failed to start TLS handshake (client: {}): {}",
                                          client_text(client), error);
        auto attributes =
            connection_error_attributes("tcp_tls_handshake_error", error, client, server);
        if (!selection.acceptor) {
            log_server_error(tls_emitter, std::move(message), std::move(attributes));
            co_return;
        }
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                       selection.handshake_start)
                             .count();
        if (mentions_resolution(error)) {
            if (auto hint = selection.acceptor->failure_hint()) {
                message += "\nPossible cause: " + *hint;
                attributes.push_back({"tarvex.error.possible_cause", *hint});
            }
        }
        log_server_error(tls_emitter, std::move(message), std::move(attributes));
        count_connection_error(tls_emitter, "tcp", "tls_handshake");
        record_tls_handshake_duration(tls_emitter, host_label, elapsed, "unknown", "unknown",
                                      "error");
        record_tls_handshake(tls_emitter, host_label, "error");
        co_return;
    }

    SSL* ssl = stream.native_handle();
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - selection.handshake_start)
            .count();
    TlsFacts facts{protocol_version_label(ssl), cipher_suite_label(ssl)};
    obs::ObservabilityEmitter tls_emitter = select_connection_emitter(
        *port.observability, server.address(), name_view, default_emitter);
    record_tls_handshake_duration(tls_emitter, host_label, elapsed, facts.protocol_version,
                                  facts.cipher_suite, "success");
    record_tls_handshake(tls_emitter, host_label, "success");
    update_tls_connections_active(tls_emitter, host_label, +1);
    struct ActiveGauge {
        const obs::ObservabilityEmitter& emitter;
        const std::string& label;
        bool owned = true;  // false once the connection object took it over
        ~ActiveGauge() {
            if (owned)
                update_tls_connections_active(emitter, label, -1);
        }
    } gauge{tls_emitter, host_label};

    const unsigned char* alpn_data = nullptr;
    unsigned int alpn_length = 0;
    SSL_get0_alpn_selected(ssl, &alpn_data, &alpn_length);
    std::string_view alpn(reinterpret_cast<const char*>(alpn_data), alpn_length);
    if (selection.acceptor->after_handshake(alpn) == tls::AcceptOutcome::Nothing) {
        co_return;
    }
    HttpHostOptions options = lookup_host_options(
        *port.host_options, server.address(),
        selection.raw_name ? std::optional<std::string_view>(*selection.raw_name) : std::nullopt);
    bool http2 = alpn == "h2";
    if (!http2 && !options.protocols.h1) {
        log_server_error(tls_emitter,
                         fmt::format("TLS connection did not negotiate a supported HTTP protocol "
                                     "(client: {})",
                                     client_text(client)),
                         address_attributes("tcp_tls_protocol_error", client, server));
        co_return;
    }
    tls::SharedTlsServerConfig config = selection.acceptor->server_config();
    std::optional<http::ClientCertificates> peer;
    if (auto chain = peer_certificate_chain(ssl))
        peer = http::ClientCertificates{std::move(*chain)};
    SharedConnectionContext context = build_connection_context(
        ConnectionContextInputs{
            .emitter = tls_emitter,
            .client_address = socket_address(client),
            .server_address = socket_address(server),
            .encrypted = true,
            .server_name = server_name,
            .tls = std::move(facts),
            .peer_certificates = std::move(peer),
            .host_options = &options,
            // Only a host that HTTP/3 serves is advertised over it.
            .http3 = handover.http3 && options.protocols.h3,
            .connection_client_auth = client_auth_of(config),
        },
        port);
    // From here on the connection object holds what the connection needs, and this coroutine
    // ends: its frame stays with no connection that lives on.
    TlsConnection& c = *tls;
    c.counted.emplace();
    counted.reset();
    c.port = handover.port;
    c.shutdown = shutdown;
    c.context = std::move(context);
    c.handler = std::move(handover.handler);
    c.gauge_emitter.emplace(tls_emitter);
    c.host_label = host_label;
    gauge.owned = false;
    if (http2) {
        asio::co_spawn(executor, serve_tls_http2(std::move(tls), http2_settings(options)),
                       asio::detached);
        co_return;
    }
    c.settings = http1_settings(options);
    c.loop = make_http1_loop_state(c.stream);
    TlsConnection::serve(std::move(tls), std::nullopt);
}

}  // namespace tarvex::http_server
