#include "modules/admin-api/admin_listener.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "core/logger.hpp"
#include "modules/admin-api/admin_request_parser.hpp"

namespace tarvex::admin_api {

namespace asio = boost::asio;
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
        list.push_back({"url.path", obs::FixedText(path_label(path))});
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

std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text)
        return std::nullopt;
    return std::string(*text);
}

AdminRequest admin_request(const RequestHead& head, const std::string& path) {
    AdminRequest admin;
    admin.method = std::string(head.method);
    admin.path = path;
    admin.authorization = owned(head.authorization);
    admin.host = owned(head.host);
    admin.origin = owned(head.origin);
    admin.sec_fetch_site = owned(head.sec_fetch_site);
    return admin;
}

}  // namespace

void write_response_head(const AdminResponse& answer, unsigned version, bool keep_alive,
                         std::string& head) {
    // Put together by hand: it is written for every request.
    const auto append_number = [&head](std::size_t value) {
        char digits[20];
        const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        head.append(digits, static_cast<std::size_t>(end - digits));
    };
    using namespace std::string_view_literals;
    head.clear();
    head += "HTTP/"sv;
    append_number(version / 10);
    head += '.';
    append_number(version % 10);
    head += ' ';
    append_number(answer.status);
    head += ' ';
    head += bhttp::obsolete_reason(static_cast<bhttp::status>(answer.status));
    head += "\r\n"sv;
    if (!answer.header_name.empty()) {
        head += answer.header_name;
        head += ": "sv;
        head += answer.header_value;
        head += "\r\n"sv;
    }
    // HTTP/1.1 persists unless told otherwise, HTTP/1.0 only when told so.
    if (version >= 11 && !keep_alive)
        head += "Connection: close\r\n"sv;
    else if (version < 11 && keep_alive)
        head += "Connection: keep-alive\r\n"sv;
    head += "Content-Length: "sv;
    append_number(answer.body.size());
    head += "\r\n\r\n"sv;
}

namespace {

// A connection's executor: the event loop of the one thread that serves it, named by its
// concrete type so that resuming the connection's coroutines does not go through type-erased
// executors.
using ConnectionExecutor = asio::io_context::executor_type;
template <class T>
using ConnectionTask = asio::awaitable<T, ConnectionExecutor>;
using ConnectionSocket = asio::basic_stream_socket<tcp, ConnectionExecutor>;
using ConnectionTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, ConnectionExecutor>;
constexpr auto on_connection = asio::as_tuple(asio::use_awaitable_t<ConnectionExecutor>{});

// The bytes read and not yet used: a head is parsed in place, so the buffer holds at least
// the largest head a request may have, and any request pipelined behind it.
class ReadBuffer {
  public:
    static constexpr std::size_t kInitial = 512;
    static constexpr std::size_t kMaximum = 2 * kMaxRequestHead;

    std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
    std::size_t size() const { return end_ - begin_; }
    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ == end_)
            begin_ = end_ = 0;
    }
    // Drops `n` bytes `at` bytes past the start, keeping what follows them.
    void erase(std::size_t at, std::size_t n) {
        char* from = data_.get() + begin_ + at;
        std::memmove(from, from + n, size() - at - n);
        end_ -= n;
    }
    // Free space at the end, made by moving the bytes to the front or by growing; false when
    // the buffer is full at its largest. Either move makes views into the buffer stale.
    bool make_room() {
        if (end_ < capacity_)
            return true;
        if (begin_ > 0) {
            std::memmove(data_.get(), data_.get() + begin_, size());
            end_ -= begin_;
            begin_ = 0;
            return true;
        }
        if (capacity_ >= kMaximum)
            return false;
        const std::size_t capacity = capacity_ ? capacity_ * 2 : kInitial;
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        if (size() > 0)
            std::memcpy(grown.get(), data_.get(), size());
        data_ = std::move(grown);
        capacity_ = capacity;
        return true;
    }
    asio::mutable_buffer space() { return {data_.get() + end_, capacity_ - end_}; }
    void commit(std::size_t n) { end_ += n; }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

struct Connection {
    explicit Connection(ConnectionSocket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    ConnectionSocket socket;
    // Fires at most once per time-out period: a request only moves `deadline`, and the watch
    // re-arms itself for the moved time when it wakes early.
    ConnectionTimer timer;
    std::chrono::steady_clock::time_point deadline;
    // Waiting for the next request: a time-out or a cancelled generation closes the socket.
    bool idle = false;
    // Waiting for the client to take the rest of a response: a time-out closes the socket.
    bool sending = false;
    bool closed = false;
    // Requests answered on this connection: one that has had none yet when its generation
    // ends may still be carrying one.
    unsigned answered = 0;
    ReadBuffer buffer;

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

// Accepting failed for want of descriptors or memory, which only time frees.
bool resource_exhausted(const boost::system::error_code& error) {
    const int value = error.value();
    return error.category() == boost::system::system_category() &&
           (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM);
}

constexpr std::chrono::seconds kFirstRequestGrace{1};
// How long a connection refused for a malformed request may go on sending before it closes:
// what it sent is read and dropped, so that closing does not reset the connection before the
// client has read the refusal.
constexpr std::chrono::seconds kLingerAfterRefusal{2};

enum class ReadOutcome { request, closed, bad, head_too_large, body_too_large, not_http1 };

// Reads into the buffer's free space; false at the end of the stream or on an error.
ConnectionTask<bool> read_more(Connection& connection) {
    if (!connection.buffer.make_room())
        co_return false;
    auto [error, read] =
        co_await connection.socket.async_read_some(connection.buffer.space(), on_connection);
    connection.buffer.commit(read);
    co_return !error && read > 0;
}

// Reads one request: its head, parsed in place at the start of the buffer, and its body,
// which is read and dropped (no endpoint reads one); bytes of a request pipelined behind it
// stay in the buffer. The end of the stream before a whole request has arrived ends the
// connection without an answer.
ConnectionTask<ReadOutcome> read_request(Connection& connection, RequestHead& head) {
    std::size_t scanned = 0;
    for (;;) {
        if (connection.buffer.size() > 0) {
            const HeadStatus status = parse_request_head(connection.buffer.view(), scanned, head);
            if (status == HeadStatus::done)
                break;
            switch (status) {
                case HeadStatus::bad:
                    co_return ReadOutcome::bad;
                case HeadStatus::too_large:
                    co_return ReadOutcome::head_too_large;
                case HeadStatus::body_too_large:
                    co_return ReadOutcome::body_too_large;
                case HeadStatus::not_http1:
                    co_return ReadOutcome::not_http1;
                default:
                    break;
            }
        }
        // Read here rather than through read_more: one coroutine frame fewer per request.
        if (!connection.buffer.make_room())
            co_return ReadOutcome::closed;
        auto [error, read] =
            co_await connection.socket.async_read_some(connection.buffer.space(), on_connection);
        connection.buffer.commit(read);
        if (error || read == 0)
            co_return ReadOutcome::closed;
    }
    if (head.content_length == 0 && !head.chunked)
        co_return ReadOutcome::request;

    // The body's bytes are dropped as they come, right behind the head, which stays where it
    // is unless the buffer has to move; then the head is parsed again where it now lies.
    const std::size_t head_size = head.head_size;
    bool moved = false;
    std::uint64_t remaining = head.content_length;
    ChunkedSkipper chunks;
    for (;;) {
        const std::size_t available = connection.buffer.size() - head_size;
        if (head.chunked) {
            std::size_t used = 0;
            const auto status = chunks.skip(connection.buffer.view().substr(head_size), used);
            connection.buffer.erase(head_size, used);
            if (status == ChunkedSkipper::Status::done)
                break;
            if (status == ChunkedSkipper::Status::bad)
                co_return ReadOutcome::bad;
            if (status == ChunkedSkipper::Status::too_large)
                co_return ReadOutcome::body_too_large;
        } else {
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, available));
            connection.buffer.erase(head_size, take);
            remaining -= take;
            if (remaining == 0)
                break;
        }
        const char* before = connection.buffer.view().data();
        if (!co_await read_more(connection))
            co_return ReadOutcome::closed;
        moved = moved || connection.buffer.view().data() != before;
    }
    if (moved) {
        scanned = 0;
        if (parse_request_head(connection.buffer.view(), scanned, head) != HeadStatus::done)
            co_return ReadOutcome::bad;
    }
    co_return ReadOutcome::request;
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
        } else if (connection->idle || connection->sending) {
            connection->close();
            co_return;
        } else {
            // A request is being answered; its end sets the next deadline.
            wake = now + period;
        }
    }
}

// Sends the head and the body: at once where the socket takes them, which most answers fit;
// what is left waits for the socket, for up to `timeout`: a client that stops reading would
// otherwise hold the connection, and its generation, for good.
ConnectionTask<boost::system::error_code> send_answer(Connection& connection,
                                                      const std::string& head,
                                                      const std::string& body,
                                                      std::chrono::steady_clock::duration timeout) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    boost::system::error_code error;
    std::size_t sent = connection.socket.write_some(buffers, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
        error = {};
        sent = 0;
    }
    if (!error && sent < head.size() + body.size()) {
        if (sent >= head.size()) {
            buffers[0] = asio::buffer(body) + (sent - head.size());
            buffers[1] = asio::const_buffer();
        } else {
            buffers[0] = asio::buffer(head) + sent;
        }
        connection.deadline = std::chrono::steady_clock::now() + timeout;
        connection.sending = true;
        auto [rest_error, written] =
            co_await asio::async_write(connection.socket, buffers, on_connection);
        (void)written;
        connection.sending = false;
        error = rest_error;
    }
    co_return error;
}

// What a response head is made of.
struct HeadKey {
    unsigned status;
    std::string_view header_name;
    std::string_view header_value;
    unsigned version;
    bool keep_alive;
    std::size_t length;
    bool operator==(const HeadKey&) const = default;
};

// The answer to a request refused before it reached the endpoints.
AdminResponse refusal(ReadOutcome outcome) {
    switch (outcome) {
        case ReadOutcome::head_too_large:
            return {431, {}, {}, "Request header fields too large"};
        case ReadOutcome::body_too_large:
            return {413, {}, {}, "Content too large"};
        default:
            return {400, {}, {}, "Bad request"};
    }
}

ConnectionTask<void> serve_admin_connection(ConnectionSocket socket, ListenerHandles handles) {
    const ConnectionExecutor executor = socket.get_executor();
    auto connection = std::make_shared<Connection>(std::move(socket));
    {
        // Writes are tried on the spot; one the socket cannot take at once says so rather
        // than blocking the loop's thread.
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
                    c->deadline = std::min(c->deadline,
                                           std::chrono::steady_clock::now() + kFirstRequestGrace);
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
    std::optional<HeadKey> written;
    RequestHead request;
    for (;;) {
        if (connection->closed || (handles.token->is_cancelled() && connection->answered > 0 &&
                                   !connection->request_pending()))
            break;
        connection->idle = true;
        const ReadOutcome outcome = co_await read_request(*connection, request);
        connection->idle = false;
        if (outcome == ReadOutcome::closed || outcome == ReadOutcome::not_http1)
            break;
        if (outcome != ReadOutcome::request) {
            // Refused before the endpoints see it, so no metric; the connection closes after
            // the answer, as its framing can no longer be trusted.
            const AdminResponse answer = refusal(outcome);
            write_response_head(answer, 11, false, head);
            written.reset();
            if (co_await send_answer(*connection, head, answer.body, handles.options.head_timeout))
                break;
            boost::system::error_code ignored;
            connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
            connection->deadline = std::chrono::steady_clock::now() + kLingerAfterRefusal;
            connection->idle = true;
            connection->timer.cancel();
            while (!connection->closed) {
                connection->buffer.consume(connection->buffer.size());
                if (!co_await read_more(*connection))
                    break;
            }
            break;
        }

        // The clock is read only for a duration somebody receives.
        const bool measured = handles.emitter && !handles.emitter->sinks().empty();
        const auto start =
            measured ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        const std::string path = request_path(request.target);
        const std::string_view label = method_label(request.method);
        AdminRequest admin = admin_request(request, path);
        // Everything but a reload is answered on the spot; a reload waits for its outcome.
        std::optional<AdminResponse> answer = answer_at_once(admin, state);
        if (!answer) {
            // The reload runs as a coroutine of its own on the connection's loop.
            const asio::any_io_executor on_loop = executor;
            auto pending = asio::co_spawn(on_loop, handle_admin_request(std::move(admin), state),
                                          on_connection);
            auto [failure, response] = co_await std::move(pending);
            if (failure)
                std::rethrow_exception(failure);
            answer = std::move(response);
        }
        if (measured && path != "/health") {
            const auto end = std::chrono::steady_clock::now();
            const double seconds = std::chrono::duration<double>(end - start).count();
            emit_request_metrics(handles.emitter, label, path, answer->status,
                                 seconds < 0 ? 0 : seconds);
        }

        const bool keep_alive = request.keep_alive && !handles.token->is_cancelled();
        // A poller gets the same head each time: it is written again only when it changes.
        const HeadKey key{answer->status,  answer->header_name, answer->header_value,
                          request.version, keep_alive,          answer->body.size()};
        if (!written || key != *written) {
            write_response_head(*answer, request.version, keep_alive, head);
            written = key;
        }
        const std::size_t head_size = request.head_size;
        const boost::system::error_code write_error =
            co_await send_answer(*connection, head, answer->body, handles.options.head_timeout);
        ++connection->answered;
        if (write_error || !keep_alive)
            break;
        connection->buffer.consume(head_size);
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

std::string_view path_label(std::string_view path) {
    // A client may send any path: each one a series of its own would grow the exporters'
    // memory without bound, so the paths the API serves are kept and the rest share one label.
    static constexpr std::array<std::string_view, 5> routes = {"/health", "/status", "/config",
                                                               "/reload", "/runtime"};
    for (std::string_view route : routes) {
        if (route == path)
            return route;
    }
    return "_other";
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

    // Waits out an accept that failed for want of descriptors or memory.
    auto pause = std::make_shared<asio::steady_timer>(executor);
    auto callback =
        handles.token->on_cancel([weak = std::weak_ptr<tcp::acceptor>(acceptor),
                                  weak_pause = std::weak_ptr<asio::steady_timer>(pause), executor] {
            asio::post(executor, [weak, weak_pause] {
                // Only the waiting accept is stopped: the loop below still takes the
                // connections the kernel has queued, whose requests may already be sent.
                if (auto a = weak.lock()) {
                    boost::system::error_code ignored;
                    a->cancel(ignored);
                }
                if (auto p = weak_pause.lock())
                    p->cancel();
            });
        });
    // What every connection gets: the generation's handles, without the listener's own.
    ListenerHandles served = handles;
    served.loops.clear();
    served.on_bound = nullptr;
    // Connections go to the loops in turn; each is made on its loop and stays there.
    std::size_t turn = 0;
    auto next_loop = [&] { return handles.loops[turn++ % handles.loops.size()]; };
    std::chrono::milliseconds backoff{0};
    for (;;) {
        const ConnectionExecutor loop = next_loop();
        auto [accept_error, socket] =
            co_await acceptor->async_accept(loop, asio::as_tuple(asio::use_awaitable));
        if (!accept_error) {
            backoff = std::chrono::milliseconds(0);
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            asio::co_spawn(loop, serve_admin_connection(std::move(socket), served), asio::detached);
        } else if (resource_exhausted(accept_error) && !handles.token->is_cancelled()) {
            // The connection that could not be taken stays queued, so accepting again at once
            // fails again at once: the loop would spin on a core until descriptors free up.
            // It waits instead (10 ms, doubling to 1 s), and the connections that would free
            // them get to run.
            backoff = std::clamp(backoff * 2, std::chrono::milliseconds(10),
                                 std::chrono::milliseconds(1000));
            pause->expires_after(backoff);
            co_await pause->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (handles.token->is_cancelled())
            break;
    }
    handles.token->remove_callback(callback);
    // Connections that were queued when the generation ended are answered before the
    // listener closes; a client connecting after this is refused.
    acceptor->non_blocking(true, ec);
    while (!ec) {
        const ConnectionExecutor loop = next_loop();
        ConnectionSocket socket(loop);
        acceptor->accept(socket, ec);
        if (ec)
            break;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(loop, serve_admin_connection(std::move(socket), served), asio::detached);
    }
    if (core::log_enabled(core::LogLevel::Info))
        core::log_message(core::LogLevel::Info, "Admin API shutting down (reload)");
    acceptor->close(ec);
}

void spawn_admin_listener(asio::io_context::executor_type executor, ListenerHandles handles) {
    if (handles.loops.empty())
        handles.loops.push_back(executor);
    asio::co_spawn(asio::make_strand(std::move(executor)), run_admin_listener(std::move(handles)),
                   asio::detached);
}

}  // namespace tarvex::admin_api
