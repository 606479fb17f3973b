#include "modules/admin-api/admin_listener.hpp"

#include <array>
#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/logger.hpp"

namespace tarvex::admin_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace obs = observability;
using tcp = asio::ip::tcp;

namespace {

// One permit, first come first served: each listener waits for the one queued before it to
// release, which it does by cancelling its own token.
class ListenerLock {
  public:
    std::pair<std::shared_ptr<core::CancellationToken>, std::shared_ptr<core::CancellationToken>>
    enqueue() {
        auto mine = core::CancellationToken::create();
        std::lock_guard lock(mutex_);
        if (!last_) {
            last_ = core::CancellationToken::create();
            last_->cancel();
        }
        auto previous = std::exchange(last_, mine);
        return {std::move(previous), std::move(mine)};
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<core::CancellationToken> last_;
};

ListenerLock& listener_lock() {
    static ListenerLock* lock = new ListenerLock();
    return *lock;
}

struct Release {
    std::shared_ptr<core::CancellationToken> token;
    ~Release() { token->cancel(); }
};

const std::shared_ptr<const std::vector<double>>& duration_buckets() {
    static const auto buckets = std::make_shared<const std::vector<double>>(
        std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1, 2.5, 5});
    return buckets;
}

void emit_request_metrics(const obs::SharedObservabilityEmitter& emitter, std::string_view method,
                          const std::string& path, unsigned status, double seconds) {
    // Events nobody exports are not built.
    if (!emitter || emitter->sinks().empty())
        return;
    auto attributes = [&] {
        std::vector<obs::Attribute> list;
        list.reserve(3);
        list.push_back({"http.request.method", obs::FixedText(method)});
        list.push_back({"url.path", path});
        list.push_back({"http.response.status_code", std::int64_t{status}});
        return list;
    };
    obs::MetricEvent duration;
    duration.name = "tarvex.admin.request.duration";
    duration.description = "Duration of admin API requests";
    duration.unit = "s";
    duration.instrument = obs::InstrumentKind::histogram(duration_buckets());
    duration.value = seconds;
    duration.attributes = attributes();
    obs::emit_event(emitter, std::move(duration));

    obs::MetricEvent count;
    count.name = "tarvex.admin.request.count";
    count.description = "Total number of admin API requests";
    count.instrument = obs::InstrumentKind::counter();
    count.value = std::uint64_t{1};
    count.attributes = attributes();
    obs::emit_event(emitter, std::move(count));
}

std::optional<std::string> first_header(const bhttp::request<bhttp::string_body>& request,
                                        std::string_view name) {
    auto it = request.find(name);
    if (it == request.end())
        return std::nullopt;
    return std::string(it->value());
}

std::optional<std::string> first_header(const bhttp::request<bhttp::string_body>& request,
                                        bhttp::field name) {
    auto it = request.find(name);
    if (it == request.end())
        return std::nullopt;
    return std::string(it->value());
}

AdminRequest admin_request(const bhttp::request<bhttp::string_body>& request,
                           const std::string& path) {
    AdminRequest admin;
    admin.method = std::string(request.method_string());
    admin.path = path;
    admin.authorization = first_header(request, bhttp::field::authorization);
    admin.host = first_header(request, bhttp::field::host);
    admin.origin = first_header(request, bhttp::field::origin);
    admin.sec_fetch_site = first_header(request, std::string_view("sec-fetch-site"));
    return admin;
}

}  // namespace

void write_response_head(const AdminResponse& answer, unsigned version, bool keep_alive,
                         std::string& head) {
    // Put together by hand: it is written for every request.
    const auto append_number = [&head](unsigned value) {
        char digits[20];
        head.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    };
    head.assign("HTTP/");
    append_number(version / 10);
    head += '.';
    append_number(version % 10);
    head += ' ';
    append_number(answer.status);
    head += ' ';
    head += bhttp::obsolete_reason(static_cast<bhttp::status>(answer.status));
    head += "\r\n";
    if (!answer.header_name.empty()) {
        head += answer.header_name;
        head += ": ";
        head += answer.header_value;
        head += "\r\n";
    }
    // HTTP/1.1 persists unless told otherwise, HTTP/1.0 only when told so.
    if (version >= 11 && !keep_alive)
        head += "Connection: close\r\n";
    else if (version < 11 && keep_alive)
        head += "Connection: keep-alive\r\n";
    head += "Content-Length: ";
    char digits[20];
    head.append(digits, std::to_chars(digits, digits + sizeof digits, answer.body.size()).ptr);
    head += "\r\n\r\n";
}

namespace {

// A connection's executor: its own strand on the runtime's event loop, named by its concrete
// type so that resuming the connection's coroutines does not go through type-erased executors.
using ConnectionExecutor = asio::strand<asio::io_context::executor_type>;
template <class T>
using ConnectionTask = asio::awaitable<T, ConnectionExecutor>;
using ConnectionSocket = asio::basic_stream_socket<tcp, ConnectionExecutor>;
using ConnectionTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, ConnectionExecutor>;
constexpr auto on_connection = asio::as_tuple(asio::use_awaitable_t<ConnectionExecutor>{});

struct Connection {
    explicit Connection(ConnectionSocket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    ConnectionSocket socket;
    // Fires at most once per time-out period: a request only moves `deadline`, and the watch
    // re-arms itself for the moved time when it wakes early.
    ConnectionTimer timer;
    std::chrono::steady_clock::time_point deadline;
    // Waiting for the next request: a time-out or a cancelled generation closes the socket.
    bool idle = false;
    bool closed = false;
    // Requests answered on this connection: one that has had none yet when its generation
    // ends may still be carrying one.
    unsigned answered = 0;
    beast::flat_buffer buffer;

    // Whether a request has begun to arrive: bytes buffered or waiting in the socket.
    bool request_pending() {
        boost::system::error_code ec;
        return buffer.size() > 0 || socket.available(ec) > 0;
    }

    void close() {
        if (closed)
            return;
        closed = true;
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        timer.cancel();
    }
};

constexpr std::chrono::seconds kFirstRequestGrace{1};

// Reads one request into `parser` the way the library's async_read does (eager parsing, reads
// of up to 64 KiB as far as the buffer allows, the end of the stream ending a message that has
// begun), in one coroutine instead of the library's two nested composed operations.
ConnectionTask<boost::system::error_code> read_request(
    ConnectionSocket& socket, beast::flat_buffer& buffer,
    bhttp::request_parser<bhttp::string_body>& parser) {
    parser.eager(true);
    for (;;) {
        boost::system::error_code ec;
        bool parse = buffer.size() > 0;
        for (;;) {
            if (parse) {
                buffer.consume(parser.put(buffer.data(), ec));
                if (ec != bhttp::error::need_more)
                    break;
                ec = {};
            }
            parse = true;
            const std::size_t size = beast::read_size(buffer, 65536);
            if (size == 0)
                co_return bhttp::error::buffer_overflow;
            asio::mutable_buffer space;
            try {
                space = buffer.prepare(size);
            } catch (const std::length_error&) {
                co_return bhttp::error::buffer_overflow;
            }
            auto [read_error, read] =
                co_await socket.async_read_some(space, on_connection);
            buffer.commit(read);
            if (read_error == asio::error::eof) {
                if (!parser.got_some())
                    co_return bhttp::error::end_of_stream;
                parser.put_eof(ec);
                co_return ec;
            }
            if (read_error)
                co_return read_error;
        }
        if (ec || parser.is_done())
            co_return ec;
    }
}

ConnectionTask<void> watch_head_deadline(std::shared_ptr<Connection> connection,
                                          std::chrono::steady_clock::duration period) {
    auto wake = connection->deadline;
    while (!connection->closed) {
        connection->timer.expires_at(wake);
        auto [ec] = co_await connection->timer.async_wait(on_connection);
        (void)ec;
        if (connection->closed)
            co_return;
        const auto now = std::chrono::steady_clock::now();
        if (now < connection->deadline) {
            wake = connection->deadline;
        } else if (connection->idle) {
            connection->close();
            co_return;
        } else {
            // A request is being answered; its end sets the next deadline.
            wake = now + period;
        }
    }
}

ConnectionTask<void> serve_admin_connection(ConnectionSocket socket, ListenerHandles handles) {
    const ConnectionExecutor executor = socket.get_executor();
    auto connection = std::make_shared<Connection>(std::move(socket));
    {
        // Writes are tried on the spot; one the socket cannot take at once says so rather
        // than blocking the runtime's thread.
        boost::system::error_code ignored;
        connection->socket.non_blocking(true, ignored);
    }
    connection->deadline = std::chrono::steady_clock::now() + handles.options.head_timeout;
    connection->idle = true;
    asio::co_spawn(executor, watch_head_deadline(connection, handles.options.head_timeout),
                   asio::detached);
    // A cancelled generation closes a connection that waits for its next request at once; one
    // whose request is being answered, or has already arrived, closes after the answer. A
    // connection that has not sent its first request yet gets a second for it: its client
    // opened it before the generation ended.
    auto callback =
        handles.token->on_cancel([weak = std::weak_ptr<Connection>(connection), executor] {
            asio::post(executor, [weak] {
                auto c = weak.lock();
                if (!c || !c->idle || c->request_pending())
                    return;
                if (c->answered > 0) {
                    c->close();
                } else {
                    c->deadline = std::min(c->deadline, std::chrono::steady_clock::now() +
                                                            kFirstRequestGrace);
                    c->timer.cancel();
                }
            });
        });
    if (handles.token->is_cancelled())
        connection->deadline =
            std::min(connection->deadline, std::chrono::steady_clock::now() + kFirstRequestGrace);
    // The connection's own references serve each of its requests.
    const AdminApiState state{handles.settings, handles.configuration, handles.emitter,
                              handles.shutdown, handles.options.reload_timeout};
    std::string head;
    for (;;) {
        if (connection->closed || (handles.token->is_cancelled() && connection->answered > 0 &&
                                   !connection->request_pending()))
            break;
        connection->idle = true;
        bhttp::request_parser<bhttp::string_body> parser;
        const boost::system::error_code read_error =
            co_await read_request(connection->socket, connection->buffer, parser);
        connection->idle = false;
        if (read_error)
            break;
        const auto& request = parser.get();
        // The HTTP/2 connection preface reads as a "PRI" request of version 2.0: this listener
        // speaks HTTP/1 only.
        if (request.version() >= 20 || request.method_string() == "PRI")
            break;

        const auto start = std::chrono::steady_clock::now();
        const std::string path = request_path(request.target());
        const std::string_view label = method_label(request.method_string());
        AdminRequest admin = admin_request(request, path);
        // Everything but a reload is answered on the spot; a reload waits for its outcome.
        std::optional<AdminResponse> answer = answer_at_once(admin, state);
        if (!answer) {
            // The reload runs as a coroutine of its own on the connection's strand.
            const asio::any_io_executor on_strand = executor;
            auto pending = asio::co_spawn(on_strand, handle_admin_request(std::move(admin), state),
                                          on_connection);
            auto [failure, response] = co_await std::move(pending);
            if (failure)
                std::rethrow_exception(failure);
            answer = std::move(response);
        }
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        if (path != "/health")
            emit_request_metrics(handles.emitter, label, path, answer->status,
                                 seconds < 0 ? 0 : seconds);

        const bool keep_alive = request.keep_alive() && !handles.token->is_cancelled();
        write_response_head(*answer, request.version(), keep_alive, head);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(answer->body)};
        // Most answers fit the socket's send buffer: sent at once, from this thread, they need
        // neither a wait for the socket nor a hand-off through the event loop's queue. What is
        // left waits for the socket.
        boost::system::error_code write_error;
        std::size_t sent = connection->socket.write_some(buffers, write_error);
        if (write_error == asio::error::would_block || write_error == asio::error::try_again) {
            write_error = {};
            sent = 0;
        }
        if (!write_error && sent < head.size() + answer->body.size()) {
            if (sent >= head.size()) {
                buffers[0] = asio::buffer(answer->body) + (sent - head.size());
                buffers[1] = asio::const_buffer();
            } else {
                buffers[0] = asio::buffer(head) + sent;
            }
            auto [rest_error, written] =
                co_await asio::async_write(connection->socket, buffers, on_connection);
            (void)written;
            write_error = rest_error;
        }
        ++connection->answered;
        if (write_error || !keep_alive)
            break;
        // The time for the next head counts from the end of this response.
        connection->deadline = std::chrono::steady_clock::now() + handles.options.head_timeout;
    }
    handles.token->remove_callback(callback);
    if (!connection->closed) {
        boost::system::error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    connection->close();
}

}  // namespace

std::string bind_failure_message(const tcp::endpoint& listen,
                                 const boost::system::error_code& error) {
    return fmt::format("Failed to bind admin API listener on {}: {} (os error {})",
                       endpoint_text(listen), error.message(), error.value());
}

std::string request_path(std::string_view target) {
    if (target.empty())
        return "/";
    auto cut = [](std::string_view path) {
        auto end = path.find_first_of("?#");
        if (end != std::string_view::npos)
            path = path.substr(0, end);
        return path.empty() ? std::string("/") : std::string(path);
    };
    if (target.front() == '/' || target.front() == '?')
        return cut(target);
    if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
        auto rest = target.substr(scheme + 3);
        auto slash = rest.find_first_of("/?#");
        if (slash == std::string_view::npos)
            return "/";
        return cut(rest.substr(slash));
    }
    if (target == "*")
        return "*";
    return "";
}

std::string_view method_label(std::string_view method) {
    static constexpr std::array<std::string_view, 7> known = {"GET",   "POST", "PUT",    "DELETE",
                                                              "PATCH", "HEAD", "OPTIONS"};
    for (std::string_view m : known) {
        if (m == method)
            return m;
    }
    return "_other";
}

asio::awaitable<void> run_admin_listener(ListenerHandles handles) {
    auto [previous, mine] = listener_lock().enqueue();
    Release release{mine};
    co_await previous->async_wait(asio::as_tuple(asio::use_awaitable));
    previous.reset();

    auto executor = co_await asio::this_coro::executor;
    const tcp::endpoint listen = handles.settings->listen;
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    boost::system::error_code ec;
    acceptor->open(listen.protocol(), ec);
    if (!ec)
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && listen.address().is_v6())
        acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec)
        acceptor->bind(listen, ec);
    if (!ec)
        acceptor->listen(128, ec);
    if (ec) {
        core::log_message(core::LogLevel::Error, bind_failure_message(listen, ec));
        if (handles.on_bound)
            handles.on_bound(std::nullopt);
        co_return;
    }
    if (core::log_enabled(core::LogLevel::Info))
        core::log_message(core::LogLevel::Info, "Admin API listening on " + endpoint_text(listen));
    if (handles.on_bound) {
        boost::system::error_code ignored;
        handles.on_bound(acceptor->local_endpoint(ignored));
    }

    auto callback =
        handles.token->on_cancel([weak = std::weak_ptr<tcp::acceptor>(acceptor), executor] {
            asio::post(executor, [weak] {
                // Only the waiting accept is stopped: the loop below still takes the
                // connections the kernel has queued, whose requests may already be sent.
                if (auto a = weak.lock()) {
                    boost::system::error_code ignored;
                    a->cancel(ignored);
                }
            });
        });
    for (;;) {
        // Each connection has a strand of its own, and its socket is made on it, so that its
        // time-out and its reads never run on two threads at once.
        ConnectionExecutor strand = asio::make_strand(*handles.runtime);
        auto [accept_error, socket] =
            co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (!accept_error) {
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            asio::co_spawn(strand, serve_admin_connection(std::move(socket), handles),
                           asio::detached);
        }
        if (handles.token->is_cancelled())
            break;
    }
    handles.token->remove_callback(callback);
    // Connections that were queued when the generation ended are answered before the
    // listener closes; a client connecting after this is refused.
    acceptor->non_blocking(true, ec);
    while (!ec) {
        ConnectionExecutor strand = asio::make_strand(*handles.runtime);
        ConnectionSocket socket(strand);
        acceptor->accept(socket, ec);
        if (ec)
            break;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(strand, serve_admin_connection(std::move(socket), handles), asio::detached);
    }
    if (core::log_enabled(core::LogLevel::Info))
        core::log_message(core::LogLevel::Info, "Admin API shutting down (reload)");
    acceptor->close(ec);
}

void spawn_admin_listener(asio::io_context::executor_type executor, ListenerHandles handles) {
    handles.runtime = executor;
    asio::co_spawn(asio::make_strand(std::move(executor)), run_admin_listener(std::move(handles)),
                   asio::detached);
}

}  // namespace tarvex::admin_api
