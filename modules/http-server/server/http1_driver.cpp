#include "modules/http-server/server/http1_driver.hpp"

#include "core/reactor_state.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/container/small_vector.hpp>

#include "modules/http-server/handler/bad_request.hpp"
#include "modules/http-server/handler/deadline.hpp"
#include "modules/http-server/server/accepted_socket.hpp"
#include "modules/http-server/server/http1_request_parser.hpp"
#include "modules/http-server/server/http_date.hpp"
#include "types/http/header_map.hpp"
#include "types/http/short_copy.hpp"

namespace tarvex::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto write_timeout = std::chrono::seconds(60);

// The token of the driver's operations: each is awaited directly, without the coroutine frame of
// a use_awaitable initiation, and its outcome comes back as a tuple, its error included, instead
// of as an exception.
constexpr auto as_result = asio::as_tuple(asio::deferred);

// Reads what the socket (or the TLS stream) brings next, taking no part in cancellation: for the
// wait for a keep-alive connection's next head. The slot the driver's coroutine was spawned with
// belongs to the request deadline, which runs only while a request is handled (the connection's
// clock and the shutdown grace cancel the socket instead), so the read registers nothing with
// the slot, nor does any layer of a TLS read.
// Waits until a plain socket has bytes to read, in the same way (for a keep-alive connection's
// next head): an idle connection then holds no read buffer.
inline auto wait_readable_uncancelled(asio::ip::tcp::socket& socket) {
    auto token = as_result;
    return asio::async_initiate<decltype(token), void(error_code)>(
        [&socket](auto handler) {
            socket.async_wait(
                asio::ip::tcp::socket::wait_read,
                asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
        },
        token);
}

// The same wait on a TLS stream, which reads the first bytes as it waits.
inline auto wait_staged_uncancelled(TlsStream& stream) {
    auto token = as_result;
    return asio::async_initiate<decltype(token), void(error_code)>(
        [&stream](auto handler) {
            stream.async_wait_readable(
                asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
        },
        token);
}

template <typename Io, typename Buffers = asio::mutable_buffer>
auto read_uncancelled(Io& io, Buffers space) {
    auto token = as_result;
    return asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
        [&io](auto handler, Buffers space) {
            io.async_read_some(
                space, asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
        },
        token, space);
}

// The read that waits for a kept connection's next head: one that takes less than its room
// leaves the socket known to be empty, so the wait after this request does not try a read
// first. (The end of a stream that came with those bytes goes unseen until the connection
// parks, whose watch sees it; other reads, where nothing would see it, keep trying first.)
auto read_next_head(asio::ip::tcp::socket& socket, asio::mutable_buffer space) {
    return read_uncancelled(socket, core::DrainingBuffer{space});
}

// The object reads and writes go through: the socket itself on a plain connection (no layer in
// between), the TLS stream otherwise.
template <typename Stream>
auto& io_of(Stream& stream) {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
        return stream.socket();
    } else {
        return stream;
    }
}

// The connection's one deadline (reading a head, writing a response, lingering). Requests come
// much faster than deadlines pass, so moving the deadline later only records it: the timer stays
// armed for the earlier instant, and when it fires early it re-arms for the recorded one. A
// keep-alive connection thus touches its timer about once per time-out instead of once per read
// and write. When the deadline passes, the socket's operations are cancelled and `expired()`
// tells the waiting code why.
class ConnectionClock {
  public:
    using Clock = std::chrono::steady_clock;

    ConnectionClock(asio::ip::tcp::socket& socket)
        : socket_(socket), timer_(socket.get_executor()) {}
    ConnectionClock(const ConnectionClock&) = delete;
    ConnectionClock& operator=(const ConnectionClock&) = delete;

    void expires_after(Clock::duration limit) {
        deadline_ = Clock::now() + limit;
        expired_ = false;
        if (!waiting_ || deadline_ < armed_) {
            arm(deadline_);
        }
    }
    // The same with an instant: for a connection that resumes a wait it paused in.
    void expires_at(Clock::time_point at) {
        deadline_ = at;
        expired_ = false;
        if (!waiting_ || deadline_ < armed_) {
            arm(deadline_);
        }
    }
    Clock::time_point deadline() const { return deadline_; }
    // No deadline: a running timer finds nothing to do when it fires.
    void expires_never() {
        deadline_ = Clock::time_point::max();
        expired_ = false;
    }
    bool expired() const { return expired_; }

    // Asks for the socket's operations to be cancelled at `at` so that a connection that waits
    // for its next request can let go of its coroutine (see take_park_due): armed the same lazy
    // way as the deadline, so that a busy connection's timer still fires about once per
    // `at - now` instead of being moved for every request.
    void park_after(Clock::time_point at) {
        park_at_ = at;
        park_due_ = false;
        if (!waiting_ || at < armed_) {
            arm(at);
        }
    }
    // Whether the wait just ended was cancelled to park the connection; ends the request.
    bool take_park_due() {
        park_at_ = Clock::time_point::max();
        return std::exchange(park_due_, false);
    }

  private:
    void arm(Clock::time_point at) {
        armed_ = at;
        waiting_ = true;
        // Re-arming cancels the previous wait; its handler sees operation_aborted and leaves
        // everything alone (the clock may be gone by then, so it must not touch it).
        timer_.expires_at(at);
        // A wait that has ended is not cancelled by the timer's end any more: a handler that
        // runs after the clock has gone finds that out from `alive_`.
        timer_.async_wait([this, alive = std::weak_ptr<char>(alive_)](const error_code& ec) {
            if (ec || alive.expired()) {
                return;
            }
            waiting_ = false;
            const Clock::time_point next = std::min(deadline_, park_at_);
            if (next == Clock::time_point::max()) {
                return;
            }
            const Clock::time_point now = Clock::now();
            if (now >= deadline_) {
                expired_ = true;
                error_code ignored;
                socket_.cancel(ignored);
            } else if (now >= park_at_) {
                park_at_ = Clock::time_point::max();
                park_due_ = true;
                error_code ignored;
                socket_.cancel(ignored);
                if (deadline_ != Clock::time_point::max()) {
                    arm(deadline_);
                }
            } else {
                arm(next);
            }
        });
    }

  public:
    // Expires when the clock goes: for handlers that refer to what lives with it.
    std::weak_ptr<char> alive() const { return alive_; }

  private:
    asio::ip::tcp::socket& socket_;
    asio::steady_timer timer_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_ = Clock::time_point::max();
    Clock::time_point park_at_ = Clock::time_point::max();
    bool waiting_ = false;
    bool expired_ = false;
    bool park_due_ = false;
};

// The read buffer's room while a connection reads heads: most request heads fit into one read of
// it. It is made once per busy spell of a connection and goes when the connection parks.
constexpr std::size_t head_read_room = 4096;

// How long a plain keep-alive connection waits for its next request in its coroutine before
// it parks (lets the coroutine go and waits with a plain handler instead). Parking at once
// would make every keep-alive request of a busy connection spawn its coroutine again.
constexpr auto park_delay = std::chrono::milliseconds(500);

// The instant a wait for a head begins, from the clock's last tick: the head's deadline (the idle
// time-out, seconds in practice) and the park (half a second) are far enough away that a tick
// behind (a few milliseconds) is close enough, and the tick costs a fraction of an exact read,
// which every request of a keep-alive connection would pay. It is the clock steady_clock reads,
// so the timer compares it with exact reads.
ConnectionClock::Clock::time_point head_wait_began() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return ConnectionClock::Clock::time_point(
        std::chrono::duration_cast<ConnectionClock::Clock::duration>(
            std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

bool is_hop_by_hop(std::string_view name) {
    // The driver frames the body itself, so the message's own length goes too.
    return http::is_connection_specific_field(name) ||
           (name.size() == 14 && http::iequals(name, "content-length"));
}

void write_status_line(std::string& out, unsigned status) {
    std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    if (status == 103)
        reason = "Early Hints";
    if (status == 418)
        reason = "I'm a teapot";
    if (status == 421)
        reason = "Misdirected Request";
    // The library's placeholder for a status it has no phrase for is no reason phrase.
    if (!reason.empty() && reason.front() == '<')
        reason = {};
    char code[4] = {'0', '0', '0', ' '};
    if (status <= 999) {
        code[0] = static_cast<char>('0' + status / 100);
        code[1] = static_cast<char>('0' + status / 10 % 10);
        code[2] = static_cast<char>('0' + status % 10);
    }
    out += "HTTP/1.1 ";
    out.append(code, sizeof code);
    out += reason;
    out += "\r\n";
}

constexpr unsigned first_listed_status = 100;
constexpr unsigned past_listed_status = 600;

// The status lines of 100 to 599, made once.
std::string_view listed_status_line(unsigned status) {
    static const auto lines = [] {
        std::array<std::string, past_listed_status - first_listed_status> made;
        for (unsigned code = first_listed_status; code < past_listed_status; ++code) {
            write_status_line(made[code - first_listed_status], code);
        }
        return made;
    }();
    return lines[status - first_listed_status];
}

// The status line; `scratch` holds it when it is none of those made once.
std::string_view status_line(unsigned status, std::string& scratch) {
    if (status >= first_listed_status && status < past_listed_status) {
        return listed_status_line(status);
    }
    write_status_line(scratch, status);
    return scratch;
}

// Room for the lines of the fields (more than they take when some are left out).
std::size_t fields_room(const http::HeaderMap& headers) {
    std::size_t total = 0;
    for (const http::HeaderField& field : headers) {
        total += field.name.size() + field.value.size() + 4;
    }
    return total;
}

// What put_fields saw of the fields the driver reads itself.
struct SeenFields {
    bool date = false;
    // The first Connection field's value, when there is one.
    std::optional<std::string_view> connection;
};

// The lengths of the names put_fields looks at: Date, and those is_hop_by_hop leaves out
// (Upgrade, Connection and Keep-Alive, Content-Length, Proxy-Connection, Transfer-Encoding).
// Most lines of a response have none of these lengths and are copied without a comparison.
constexpr std::uint32_t watched_name_lengths =
    1u << 4 | 1u << 7 | 1u << 10 | 1u << 14 | 1u << 16 | 1u << 17;

// Copies a field name: most are 4 to 16 bytes long, copied with two overlapping moves instead of
// a call.
inline void copy_name(char* out, std::string_view name) noexcept {
    const char* p = name.data();
    const std::size_t n = name.size();
    if (n >= 8 && n <= 16) {
        http::copy_as_two_words<std::uint64_t>(out, p, n);
    } else if (n >= 4 && n < 8) {
        http::copy_as_two_words<std::uint32_t>(out, p, n);
    } else {
        std::memcpy(out, p, n);
    }
}

// Writes a line for every field at `p` (room made with fields_room) and returns the end: without
// the fields the driver frames itself when `skip_framing`, and without a line whose value may not
// be written. Each value is checked as it is copied.
char* put_fields(char* p, const http::HeaderMap& headers, bool skip_framing, SeenFields& seen) {
    for (const http::HeaderField& field : headers) {
        const std::string_view name = field.name;
        if (name.size() < 32 && (watched_name_lengths >> name.size() & 1u) != 0) {
            if (skip_framing && is_hop_by_hop(name)) {
                if (!seen.connection && name.size() == 10 && http::iequals(name, "connection")) {
                    seen.connection = field.value;
                }
                continue;
            }
            if (name.size() == 4 && http::iequals(name, "date")) {
                seen.date = true;
            }
        }
        char* line = p;
        copy_name(p, name);
        p += name.size();
        *p++ = ':';
        *p++ = ' ';
        if (!http::copy_writable_header_value(p, field.value)) {
            p = line;
            continue;
        }
        p += field.value.size();
        *p++ = '\r';
        *p++ = '\n';
    }
    return p;
}

void append_fields(std::string& out, const http::HeaderMap& headers, bool skip_framing) {
    std::size_t at = out.size();
    out.resize(at + fields_room(headers));
    SeenFields seen;
    char* end = put_fields(out.data() + at, headers, skip_framing, seen);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

// A short answer of the driver itself, for requests that never reach request
// handling.
std::string simple_response(unsigned status, std::string_view text) {
    std::string out;
    append_status_line(out, status);
    out += fmt::format(
        "date: {}\r\ncontent-type: text/plain; charset=utf-8\r\n"
        "content-length: {}\r\nconnection: close\r\n\r\n{}",
        current_http_date(), text.size(), text);
    return out;
}

template <typename Stream>
class Http1EarlyHints final : public EarlyHintsSender {
  public:
    explicit Http1EarlyHints(Stream& stream) : stream_(stream), idle_(stream.get_executor()) {}

    void send_early_hints(http::HeaderMap headers) override {
        if (failed_)
            return;
        append_status_line(queued_, 103);
        append_fields(queued_, headers, true);
        queued_ += "\r\n";
        if (!writing_) {
            writing_ = true;
            asio::co_spawn(stream_.get_executor(), drain(), asio::detached);
        }
    }

    // Waits until every queued hint has been written.
    asio::awaitable<void> wait_idle() {
        while (writing_) {
            idle_.expires_at(asio::steady_timer::time_point::max());
            error_code ec;
            std::tie(ec) = co_await idle_.async_wait(as_result);
        }
    }
    bool failed() const { return failed_; }
    std::optional<std::string> early_hints_failure() const override {
        if (failed_)
            return std::string("writing to the connection failed");
        return std::nullopt;
    }

  private:
    asio::awaitable<void> drain() {
        while (!queued_.empty() && !failed_) {
            std::string out;
            out.swap(queued_);
            error_code ec;
            std::tie(ec, std::ignore) =
                co_await asio::async_write(stream_, asio::buffer(out), as_result);
            if (ec)
                failed_ = true;
        }
        writing_ = false;
        idle_.cancel();
    }

    Stream& stream_;
    asio::steady_timer idle_;
    std::string queued_;
    bool writing_ = false;
    bool failed_ = false;
};

// The outcome of a read at its end of stream: nothing at all is the end of the stream, a
// message cut short is partial (the same outcomes as a composed read).
error_code end_of_input(RequestParser& parser) {
    if (!parser.got_some()) {
        return bhttp::error::end_of_stream;
    }
    error_code ec;
    parser.put_eof(ec);
    if (!ec) {
        ec = bhttp::error::partial_message;
    }
    return ec;
}

// Takes what a plain socket holds right now into the buffer, without waiting: sets
// `would_block` and takes nothing when no byte is there yet. A pipelined request, or one that
// arrived while the previous answer was being made, is read at once, without an asynchronous
// operation; otherwise the caller waits for the socket to become readable and calls again,
// which costs the same system calls as an asynchronous read (its first attempt fails the same
// way before it waits).
// `filled` tells whether the read took all the room it had.
error_code take_available(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                          RequestParser& parser, bool& would_block, bool& filled) {
    would_block = false;
    filled = false;
    asio::mutable_buffer space = buffer.prepare(beast::read_size(buffer, 65536));
    if (space.size() == 0) {
        return {};
    }
    for (;;) {
        ssize_t n = ::recv(socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
        if (n > 0) {
            buffer.commit(static_cast<std::size_t>(n));
            http::count_socket_read();
            filled = static_cast<std::size_t>(n) == space.size();
            return {};
        }
        if (n == 0) {
            return end_of_input(parser);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Nothing, not even the end of the stream, is there.
            note_input_drained(socket);
            would_block = true;
            return {};
        }
        return error_code(errno, boost::system::system_category());
    }
}

// Reading goes straight through the socket (or TLS stream) into the connection's buffer, and
// the parser works on the buffer in place: one asynchronous operation per read, without the
// layers of a composed read. A plain socket is read without waiting first; when it has nothing,
// the asynchronous read that follows waits for the loop's news of bytes before it reads (a
// readiness wait would change the socket's registration with the loop every time).
template <typename Io>
asio::awaitable<error_code> read_more(Io& io, beast::flat_buffer& buffer, RequestParser& parser) {
    error_code ec;
    if constexpr (std::is_same_v<Io, asio::ip::tcp::socket>) {
        bool would_block = false;
        bool filled = false;
        ec = take_available(io, buffer, parser, would_block, filled);
        if (ec || !would_block) {
            co_return ec;
        }
    }
    std::size_t n = 0;
    std::tie(ec, n) =
        co_await io.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), as_result);
    if (ec == asio::error::eof) {
        co_return end_of_input(parser);
    }
    if (!ec) {
        buffer.commit(n);
        http::count_socket_read();
    }
    co_return ec;
}

// Reads until the body has new bytes or is complete.
template <typename Io>
asio::awaitable<error_code> read_body_some(Io& io, beast::flat_buffer& buffer,
                                           RequestParser& parser) {
    for (;;) {
        if (error_code ec = parse_buffered(buffer, parser, false); ec) {
            co_return ec;
        }
        if (parser.is_done() || !parser.body().empty()) {
            co_return error_code{};
        }
        if (error_code ec = co_await read_more(io, buffer, parser)) {
            co_return ec;
        }
    }
}

// What a request's body stream reads through. It lives as long as any holder of the body; the
// driver clears `parser` when it moves past the request, after which the stream only reports
// that the request is over.
template <typename Stream>
struct BodyReader {
    Stream& stream;
    ConnectionClock& clock;
    beast::flat_buffer& buffer;
    RequestParser* parser;
    std::chrono::nanoseconds read_timeout;
    bool send_continue = false;  // the client waits for 100 Continue before it sends the body
    bool reading = false;
    std::string failure;  // set when the body could not be read; the connection then closes
};

template <typename Stream>
class Http1RequestBody final : public http::HttpBodyStream {
  public:
    explicit Http1RequestBody(std::shared_ptr<BodyReader<Stream>> reader)
        : reader_(std::move(reader)) {}

    asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        BodyReader<Stream>& r = *reader_;
        if (r.parser == nullptr)
            co_return make_error("the request is over");
        if (!r.failure.empty())
            co_return make_error(r.failure);
        if (r.reading)
            co_return make_error("the request body is being read already");
        r.reading = true;
        auto& body = r.parser->body();
        error_code ec;
        while (body.empty() && !r.parser->is_done()) {
            if (r.send_continue) {
                r.send_continue = false;
                static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                r.clock.expires_after(write_timeout);
                std::tie(ec, std::ignore) =
                    co_await asio::async_write(io_of(r.stream), asio::buffer(go_on), as_result);
                r.clock.expires_never();
                if (ec) {
                    r.failure = ec.message();
                    break;
                }
            }
            r.clock.expires_after(r.read_timeout);
            ec = co_await read_body_some(io_of(r.stream), r.buffer, *r.parser);
            bool timed_out = r.clock.expired();
            r.clock.expires_never();
            if (ec) {
                r.failure = timed_out ? "timed out reading the request body" : ec.message();
                break;
            }
        }
        r.reading = false;
        if (!r.failure.empty())
            co_return make_error(r.failure);
        if (body.empty())
            co_return std::optional<http::BodyChunk>();
        http::BodyChunk chunk;
        chunk.swap(body);
        co_return std::optional<http::BodyChunk>(std::move(chunk));
    }

    std::optional<std::uint64_t> remaining_length() const override {
        const BodyReader<Stream>& r = *reader_;
        if (r.parser == nullptr || !r.failure.empty())
            return std::nullopt;
        if (r.parser->is_done())
            return r.parser->body().size();
        if (auto left = r.parser->content_length_remaining())
            return *left + r.parser->body().size();
        return std::nullopt;
    }

  private:
    std::shared_ptr<BodyReader<Stream>> reader_;
};

// Reads and drops what is left of a body the handler did not read, so the connection can carry
// the next request. Gives up (and the connection closes) past a bound or on any trouble.
constexpr std::uint64_t most_discarded_body = 1024 * 1024;

template <typename Stream>
asio::awaitable<bool> discard_rest_of_body(BodyReader<Stream>& r) {
    constexpr std::uint64_t most = most_discarded_body;
    std::uint64_t dropped = 0;
    if (!r.failure.empty() || r.reading || r.send_continue)
        co_return false;
    auto& body = r.parser->body();
    error_code ec;
    while (!r.parser->is_done()) {
        dropped += body.size();
        body.clear();
        if (dropped > most)
            co_return false;
        r.clock.expires_after(std::chrono::seconds(5));
        ec = co_await read_body_some(io_of(r.stream), r.buffer, *r.parser);
        r.clock.expires_never();
        if (ec)
            co_return false;
    }
    body.clear();
    co_return true;
}

struct WriteOutcome {
    error_code ec;
    std::string body_error;  // the response body failed while it was being sent
    bool closes = false;     // the response ends the connection
};

// Sends a span of a file straight from its descriptor. A file that ends before the span does
// fails the response: the length was announced already, so the connection must close.
asio::awaitable<WriteOutcome> send_file_region(asio::ip::tcp::socket& socket,
                                               const http::FileRegion& region) {
    WriteOutcome outcome;
    error_code ec;
    if (!socket.native_non_blocking()) {
        socket.native_non_blocking(true, ec);
        if (ec) {
            outcome.ec = ec;
            co_return outcome;
        }
    }
    auto offset = static_cast<off_t>(region.offset);
    std::uint64_t left = region.length;
    while (left > 0) {
        std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
        ssize_t sent = ::sendfile(socket.native_handle(), region.fd, &offset, step);
        if (sent > 0) {
            left -= static_cast<std::uint64_t>(sent);
            continue;
        }
        if (sent == 0) {
            outcome.body_error = "file ended before its announced length";
            co_return outcome;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            outcome.ec = error_code(errno, boost::system::system_category());
            co_return outcome;
        }
        std::tie(ec) = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, as_result);
        if (ec) {
            outcome.ec = ec;
            co_return outcome;
        }
    }
    co_return outcome;
}

// Writes the head marked as incomplete, so the kernel holds it back for the file data that
// follows instead of sending it in a packet of its own.
asio::awaitable<error_code> write_head_before_file(asio::ip::tcp::socket& socket,
                                                   std::string_view head) {
    error_code ec;
    ssize_t sent = ::send(socket.native_handle(), head.data(), head.size(),
                          MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
    std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        co_return error_code(errno, boost::system::system_category());
    }
    if (done < head.size()) {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(socket, asio::buffer(head.substr(done)), as_result);
    }
    co_return ec;
}

// Hands the buffers to a plain socket's kernel side in one call, without waiting; returns how
// many bytes it took (on loopback and on a socket with room, all of them).
template <std::size_t N>
std::size_t send_now(asio::ip::tcp::socket& socket,
                     const std::array<asio::const_buffer, N>& buffers, error_code& ec) {
    std::array<iovec, N> vectors;
    for (std::size_t i = 0; i < N; ++i) {
        vectors[i] = iovec{const_cast<void*>(buffers[i].data()), buffers[i].size()};
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = N;
    ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
    }
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

// Writes what send_now left of the buffers (it took `done` bytes).
template <std::size_t N>
asio::awaitable<error_code> write_rest(asio::ip::tcp::socket& socket,
                                       std::array<asio::const_buffer, N> buffers,
                                       std::size_t done) {
    std::array<asio::const_buffer, N> rest;
    std::size_t n = 0;
    for (const asio::const_buffer& buffer : buffers) {
        if (done >= buffer.size()) {
            done -= buffer.size();
            continue;
        }
        rest[n++] = buffer + done;
        done = 0;
    }
    error_code ec;
    std::tie(ec, std::ignore) =
        co_await asio::async_write(socket, std::span(rest.data(), n), as_result);
    co_return ec;
}

template <std::size_t N>
std::size_t total_size(const std::array<asio::const_buffer, N>& buffers) {
    std::size_t total = 0;
    for (const asio::const_buffer& buffer : buffers) {
        total += buffer.size();
    }
    return total;
}

// Writes a response that lies in memory whole. On a plain connection the socket usually takes
// it at once, so it is handed to the kernel directly in one call, and only what did not fit
// goes the asynchronous way.
template <typename Stream, std::size_t N>
asio::awaitable<error_code> write_whole(Stream& io, std::array<asio::const_buffer, N> buffers) {
    error_code ec;
    if constexpr (std::is_same_v<std::remove_cvref_t<Stream>, asio::ip::tcp::socket>) {
        std::size_t done = send_now(io, buffers, ec);
        if (!ec && done < total_size(buffers)) {
            ec = co_await write_rest(io, buffers, done);
        }
    } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(io, buffers, as_result);
    }
    co_return ec;
}

// A TLS stream seals each buffer of a write as records of its own, each sent by itself: a short
// body is put behind the head instead, so that both leave in one record and one send.
constexpr std::size_t coalesced_body_limit = 16 * 1024;

// Not a coroutine of its own: it only picks the write to await. `head` and `body` must outlive
// that write.
template <typename Stream>
asio::awaitable<error_code> write_head_and_body(Stream& io, std::string& head,
                                                std::string_view body) {
    if constexpr (!std::is_same_v<std::remove_cvref_t<Stream>, asio::ip::tcp::socket>) {
        if (body.size() <= coalesced_body_limit) {
            head.append(body);
            return write_whole(io, std::array{asio::const_buffer(asio::buffer(head))});
        }
    }
    return write_whole(io, std::array{asio::const_buffer(asio::buffer(head)),
                                      asio::const_buffer(body.data(), body.size())});
}

enum class Framing { None, Length, Chunked, Close };

// How a response goes out, as put_head chose it.
struct ResponsePlan {
    Framing framing = Framing::None;
    std::optional<std::uint64_t> length;  // the body's length, when known
    bool head_only = false;               // no body bytes follow the head
    bool close = false;                   // the response ends the connection
};

// Picks the framing and writes the whole head (status line, fields, the fields the driver adds,
// the empty line) into `head`.
ResponsePlan put_head(std::string& head, const http::HttpResponseMessage& response,
                      bool head_request, bool keep_alive, bool http10) {
    ResponsePlan plan;
    unsigned status = response.status;
    bool no_body = status < 200 || status == 204 || status == 304;
    // An empty body still announces a length. A HEAD answer announces the length GET would
    // have sent when the response names it, and none otherwise: GET's body may be of a length
    // nobody knows yet (coded on the fly), which is not 0.
    std::string_view announced;
    switch (response.body.kind()) {
        case http::HttpBody::Kind::Empty:
            if (no_body) {
                break;
            }
            if (head_request) {
                announced = response.headers.find("content-length").value_or(std::string_view());
            } else {
                announced = "0";
            }
            break;
        case http::HttpBody::Kind::Buffer:
            plan.length = response.body.buffer()->size();
            if (!no_body)
                plan.framing = Framing::Length;
            break;
        case http::HttpBody::Kind::Stream:
            plan.length = response.body.remaining_length();
            if (!no_body) {
                plan.framing =
                    plan.length ? Framing::Length : (http10 ? Framing::Close : Framing::Chunked);
            }
            break;
    }
    fmt::format_int length_text(plan.framing == Framing::Length ? *plan.length : 0);
    if (plan.framing == Framing::Length) {
        announced = std::string_view(length_text.data(), length_text.size());
    }
    plan.head_only = head_request || no_body || plan.framing == Framing::None;

    // The whole head written in one pass into room made once; the fields the driver adds come
    // after the response's own.
    constexpr std::string_view date_name = "date: ";
    constexpr std::string_view length_name = "content-length: ";
    constexpr std::string_view chunked = "transfer-encoding: chunked\r\n";
    constexpr std::string_view closing = "connection: close\r\n";
    constexpr std::string_view keeping = "connection: keep-alive\r\n";
    constexpr std::size_t date_room = date_name.size() + 40 + 2;
    std::string scratch;
    const std::string_view line = status_line(status, scratch);
    head.resize(line.size() + fields_room(response.headers) + date_room + length_name.size() +
                announced.size() + chunked.size() + keeping.size() + 6);
    char* p = head.data();
    auto put = [&p](std::string_view text) {
        std::memcpy(p, text.data(), text.size());
        p += text.size();
    };
    // The status line and the date are 16 to 32 bytes long (but for rare status lines): two
    // overlapping blocks of 16 copy them without a call.
    auto put_16_to_32 = [&p, &put](std::string_view text) {
        struct Block {
            char bytes[16];
        };
        if (text.size() >= sizeof(Block) && text.size() <= 2 * sizeof(Block)) {
            http::copy_as_two_words<Block>(p, text.data(), text.size());
            p += text.size();
        } else {
            put(text);
        }
    };
    put_16_to_32(line);
    SeenFields seen;
    p = put_fields(p, response.headers, true, seen);
    // A response that asks to close gets its way.
    plan.close = !keep_alive || plan.framing == Framing::Close ||
                 (seen.connection && http::list_has_token(*seen.connection, "close"));
    if (!seen.date) {
        const std::string_view date = current_http_date();
        put(date_name);
        put_16_to_32(date.substr(0, 40));
        put("\r\n");
    }
    if (!announced.empty()) {
        put(length_name);
        put(announced);
        put("\r\n");
    } else if (plan.framing == Framing::Chunked) {
        put(chunked);
    }
    if (plan.close) {
        put(closing);
    } else if (http10) {
        put(keeping);
    }
    put("\r\n");
    head.resize(static_cast<std::size_t>(p - head.data()));
    return plan;
}

// The body bytes that leave with the head when the whole response lies in memory (none for a
// head alone); nothing when the body is streamed or sent from a file.
std::optional<std::string_view> body_in_memory(http::HttpResponseMessage& response,
                                               const ResponsePlan& plan) {
    if (plan.head_only) {
        return std::string_view();
    }
    if (response.body.kind() == http::HttpBody::Kind::Buffer) {
        return std::string_view(*response.body.buffer());
    }
    // Bytes that are in memory already leave with the head in one write.
    if (auto view = response.body.stream()->memory_view();
        view && plan.framing == Framing::Length && view->size() == *plan.length) {
        return view;
    }
    return std::nullopt;
}

// Writes the response whose head put_head made.
template <typename Stream>
asio::awaitable<WriteOutcome> write_planned(Stream& stream, ConnectionClock& clock,
                                            std::string& head, http::HttpResponseMessage& response,
                                            const ResponsePlan& plan) {
    WriteOutcome outcome;
    outcome.closes = plan.close;
    auto& io = io_of(stream);
    const Framing framing = plan.framing;
    const std::optional<std::uint64_t>& length = plan.length;
    clock.expires_after(write_timeout);
    if (plan.head_only) {
        outcome.ec = co_await write_whole(io, std::array{asio::const_buffer(asio::buffer(head))});
        co_return outcome;
    }
    if (auto body = body_in_memory(response, plan)) {
        outcome.ec = co_await write_head_and_body(io, head, *body);
        co_return outcome;
    }
    // A file sent unchanged leaves the kernel to copy it, on connections without TLS.
    if constexpr (std::is_same_v<Stream, PlainStream>) {
        std::optional<http::FileRegion> region = response.body.stream()->file_region();
        if (region && framing == Framing::Length && region->length == *length &&
            region->length > 0) {
            outcome.ec = co_await write_head_before_file(io, head);
            if (!outcome.ec) {
                WriteOutcome sent = co_await send_file_region(io, *region);
                outcome.ec = sent.ec;
                outcome.body_error = std::move(sent.body_error);
            }
            co_return outcome;
        }
    }
    // A streamed body: the head goes out with the first chunk.
    bool head_sent = false;
    std::uint64_t sent = 0;
    std::string last_chunk;
    // The end of a chunked body, with the body's trailer fields when it has some.
    auto end_of_chunks = [&]() -> asio::const_buffer {
        if (auto trailers = response.body.take_trailers(); trailers && !trailers->empty()) {
            last_chunk = "0\r\n";
            append_fields(last_chunk, *trailers, true);
            last_chunk += "\r\n";
            return asio::buffer(last_chunk);
        }
        return asio::buffer("0\r\n\r\n", 5);
    };
    while (true) {
        auto chunk = co_await response.body.next_chunk();
        if (!chunk) {
            outcome.body_error = chunk.error().message();
            break;
        }
        std::string framed_head;
        std::array<asio::const_buffer, 5> buffers;
        std::size_t n = 0;
        if (!head_sent)
            buffers[n++] = asio::buffer(head);
        if (!*chunk && framing == Framing::Length && sent < *length) {
            // The client waits for bytes that will not come: only closing ends the response.
            outcome.body_error = "response body shorter than its announced length";
            break;
        }
        if (!*chunk) {
            if (framing == Framing::Chunked)
                buffers[n++] = end_of_chunks();
            if (n > 0) {
                clock.expires_after(write_timeout);
                std::tie(outcome.ec, std::ignore) =
                    co_await asio::async_write(io, std::span(buffers.data(), n), as_result);
            }
            break;
        }
        if (framing == Framing::Length && sent + (*chunk)->size() > *length) {
            outcome.body_error = "response body longer than its announced length";
            break;
        }
        sent += (*chunk)->size();
        // A body that knows nothing is left after this chunk ends with it: the last chunk
        // leaves in the same write rather than in a write (and a packet) of its own.
        const auto rest = framing == Framing::Chunked ? response.body.remaining_length()
                                                      : std::optional<std::uint64_t>();
        const bool ends = rest && *rest == 0;
        if (framing == Framing::Chunked) {
            framed_head = fmt::format("{:x}\r\n", (*chunk)->size());
            buffers[n++] = asio::buffer(framed_head);
        }
        buffers[n++] = asio::buffer(**chunk);
        if (framing == Framing::Chunked)
            buffers[n++] = asio::buffer("\r\n", 2);
        if (ends)
            buffers[n++] = end_of_chunks();
        clock.expires_after(write_timeout);
        std::tie(outcome.ec, std::ignore) =
            co_await asio::async_write(io, std::span(buffers.data(), n), as_result);
        head_sent = true;
        if (outcome.ec || ends)
            break;
    }
    co_return outcome;
}

template <typename Stream>
asio::awaitable<WriteOutcome> write_response(Stream& stream, ConnectionClock& clock,
                                             std::string& head, http::HttpResponseMessage& response,
                                             bool head_request, bool keep_alive, bool http10) {
    const ResponsePlan plan = put_head(head, response, head_request, keep_alive, http10);
    co_return co_await write_planned(stream, clock, head, response, plan);
}

template <typename Stream>
asio::awaitable<void> write_simple(Stream& stream, ConnectionClock& clock, unsigned status,
                                   std::string_view text) {
    std::string out = simple_response(status, text);
    clock.expires_after(std::chrono::seconds(5));
    error_code ec;
    std::tie(ec, std::ignore) =
        co_await asio::async_write(io_of(stream), asio::buffer(out), as_result);
}

bool quiet_close(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::eof ||
           ec == asio::ssl::error::stream_truncated;
}

// A head that cannot be read is answered like a handled request's error: through the port's
// error stages or the built-in page, with the request counted and recorded.
template <typename Stream>
asio::awaitable<void> write_rejection(Stream& stream, ConnectionClock& clock, std::string& head,
                                      const ConnectionContext& connection, RejectionKind kind) {
    RejectionContext rejection;
    rejection.emitter = connection.emitter;
    rejection.local_address = connection.server_address;
    rejection.remote_address = connection.client_address;
    rejection.error_stages = connection.error_stages;
    rejection.control_plane_metadata = connection.control_plane_metadata;
    rejection.control_plane_span_links = connection.control_plane_span_links;
    http::HttpResponseMessage response = co_await reject_request_early(rejection, kind);
    co_await write_response(stream, clock, head, response, false, false, false);
}

// The connection after a 101: reads deliver the bytes the driver had read past the request
// first. Dropping it tells the driver, which then closes the connection.
template <typename Stream>
class DriverUpgradedIo final : public http::UpgradedIo {
  public:
    DriverUpgradedIo(Stream& stream, std::string leftover,
                     std::shared_ptr<asio::steady_timer> released)
        : stream_(stream), leftover_(std::move(leftover)), released_(std::move(released)) {}
    ~DriverUpgradedIo() override { released_->cancel(); }

    asio::awaitable<std::pair<error_code, std::size_t>> read_some(
        asio::mutable_buffer space) override {
        if (at_ < leftover_.size()) {
            std::size_t n = std::min(space.size(), leftover_.size() - at_);
            std::memcpy(space.data(), leftover_.data() + at_, n);
            at_ += n;
            co_return std::pair{error_code{}, n};
        }
        auto [ec, n] = co_await read_uncancelled(io_of(stream_), space);
        co_return std::pair{ec, n};
    }
    asio::awaitable<error_code> wait_readable() override {
        if (at_ < leftover_.size())
            co_return error_code{};
        if constexpr (!std::is_same_v<Stream, PlainStream>) {
            if (SSL_pending(stream_.native_handle()) > 0 || stream_.has_staged())
                co_return error_code{};
        }
        auto& socket = beast::get_lowest_layer(stream_).socket();
        auto token = as_result;
        auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
            [&socket](auto handler) {
                socket.async_wait(
                    asio::socket_base::wait_read,
                    asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
            },
            token);
        co_return ec;
    }
    asio::awaitable<error_code> write(std::string_view bytes) override {
        auto [ec, n] = co_await asio::async_write(
            io_of(stream_), asio::buffer(bytes.data(), bytes.size()), as_result);
        (void)n;
        co_return ec;
    }
    asio::awaitable<error_code> shutdown_send() override {
        error_code ec;
        beast::get_lowest_layer(stream_).socket().shutdown(asio::socket_base::shutdown_send, ec);
        if (ec == asio::error::not_connected)
            ec = {};
        co_return ec;
    }
    void close() override {
        error_code ec;
        beast::get_lowest_layer(stream_).socket().close(ec);
    }

  private:
    Stream& stream_;
    std::string leftover_;
    std::size_t at_ = 0;
    std::shared_ptr<asio::steady_timer> released_;
};

// The head of a 101: the response's own fields but the connection's, then the switch.
std::string switching_head(const http::HttpResponseMessage& response, std::string_view protocol) {
    std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const http::HeaderField& field : response.headers) {
        if (is_hop_by_hop(field.name) || http::iequals(field.name, "te") ||
            !http::is_writable_header_value(field.value))
            continue;
        head.append(field.name).append(": ").append(field.value).append("\r\n");
    }
    head.append("connection: upgrade\r\nupgrade: ").append(protocol).append("\r\n\r\n");
    return head;
}

// The answer that opens a CONNECT tunnel: no body framing fields, since the bytes that follow
// belong to the tunnel.
std::string tunnel_head(const http::HttpResponseMessage& response) {
    std::string head;
    std::string scratch;
    head.append(status_line(response.status, scratch));
    for (const http::HeaderField& field : response.headers) {
        if (is_hop_by_hop(field.name) || http::iequals(field.name, "te") ||
            http::iequals(field.name, "content-length") ||
            !http::is_writable_header_value(field.value))
            continue;
        head.append(field.name).append(": ").append(field.value).append("\r\n");
    }
    head.append("\r\n");
    return head;
}

}  // namespace

void append_status_line(std::string& out, unsigned status) {
    std::string scratch;
    out += status_line(status, scratch);
}

// Closing a socket that still holds unread input makes the kernel answer with a reset, which
// can destroy the response that was just written (a keep-alive client may have sent its next
// request before it saw `connection: close`). So the sending side is shut first and what the
// client still sends is read and dropped, for a short while, before the socket is closed.
template <typename Stream>
asio::awaitable<void> linger_before_close(Stream& stream, ConnectionClock& clock) {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
        auto& socket = stream.socket();
        error_code ec;
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (ec)
            co_return;
        std::array<char, 4096> scratch;
        clock.expires_after(std::chrono::milliseconds(500));
        for (;;) {
            std::tie(ec, std::ignore) =
                co_await socket.async_read_some(asio::buffer(scratch), as_result);
            if (ec)
                break;
        }
    }
    co_return;
}

// While a request without a body is handled nothing reads its connection, so a client that
// resets it is seen only here: the request's handling is then cancelled, as a stream reset
// cancels an HTTP/2 request, and a stage that waits on a slow back end or a silent script
// stops. The watch reads with a peek: bytes that arrive meanwhile (a pipelined request, a TLS
// record) stay for the loop, and the watch gives up, as it cannot look past them. It is a read
// of the reactor's own, which waits without changing the socket's registration and, after a
// head that drained the socket, without trying first. An orderly end of the client's side is
// no reason to stop: a client may shut its sending side once its request is whole and still
// read the answer (the way of HTTP/1.0 clients); one that closed altogether is seen when the
// answer is written.
class DisconnectWatch : public std::enable_shared_from_this<DisconnectWatch> {
  public:
    explicit DisconnectWatch(asio::ip::tcp::socket& socket) : socket_(socket) {}

    void start(RequestDeadline& deadline) {
        deadline_ = &deadline;
        ++generation_;
        active_ = true;
        gone_ = false;
        ended_ = false;
        socket_.async_receive(
            asio::buffer(&peeked_, 1), asio::socket_base::message_peek,
            asio::bind_cancellation_slot(stop_.slot(),
                                         [self = shared_from_this(), generation = generation_](
                                             const error_code& ec, std::size_t) {
                                             // A read of an earlier request, or one that was
                                             // stopped, may end late: the socket and the deadline
                                             // may be gone by then.
                                             if (self->active_ && generation == self->generation_)
                                                 self->woke(ec);
                                         }));
    }

    // The request's handling has ended; true when the client went away during it.
    bool stop() {
        if (active_) {
            active_ = false;
            stop_.emit(asio::cancellation_type::total);
        }
        deadline_ = nullptr;
        return gone_;
    }

    // The client ended its side during the request: it sends no other.
    bool ended() const noexcept { return ended_; }

  private:
    void woke(const error_code& ec) {
        active_ = false;
        if (!ec || ec == asio::error::operation_aborted)
            return;  // bytes behind the request, or stopped
        if (ec == asio::error::eof) {
            ended_ = true;
            return;
        }
        gone_ = true;
        deadline_->cancel_now();
    }

    asio::ip::tcp::socket& socket_;
    asio::cancellation_signal stop_;
    RequestDeadline* deadline_ = nullptr;
    std::uint64_t generation_ = 0;
    char peeked_ = 0;
    bool active_ = false;
    bool gone_ = false;
    bool ended_ = false;
};

// What a connection keeps from one request to the next: everything the request loop needs
// that must outlive a pause of the loop (see run_http1_until_idle).
template <typename Stream>
struct LoopState {
    explicit LoopState(Stream& stream)
        : socket(beast::get_lowest_layer(stream).socket()), clock(socket) {}

    // On a graceful shutdown an idle connection is not cut at once: a request may already be
    // on its way (a keep-alive client sends its next request at any moment). It gets a short
    // grace to arrive, is answered with `connection: close`, and only a connection that stays
    // silent is closed.
    void arm_grace() {
        if (grace_armed)
            return;
        grace_armed = true;
        // Made only for a shutdown: an idle connection holds no timer for it until then.
        grace.emplace(socket.get_executor());
        grace->expires_after(std::chrono::seconds(1));
        grace->async_wait([this, alive = clock.alive()](error_code ec) {
            // The state may be gone by the time a wait that has ended runs.
            if (!ec && !alive.expired() && idle)
                socket.cancel(ec);
        });
    }

    asio::ip::tcp::socket& socket;
    ConnectionClock clock;
    // Made for the connection's first request that is handled without a body.
    std::shared_ptr<DisconnectWatch> disconnect_watch;
    std::optional<asio::steady_timer> grace;
    bool grace_armed = false;
    bool idle = true;
    std::string head;
    // Whether the last read of a head took all the room it had (more is probably waiting). A new
    // connection's first request is usually there by the time it is accepted.
    bool read_filled = true;
    // Made for the first request that may send early hints: most connections never do.
    std::unique_ptr<Http1EarlyHints<Stream>> hints;
};

// The request loop. With `may_park`, a keep-alive connection whose next head has not begun
// after park_delay makes it return true with nothing held but `state` and `buffer` (empty): the
// caller waits for the socket to become readable and calls again with `resumed` holding the
// wait's outcome. The connection's deadline keeps running meanwhile.
template <typename Stream>
asio::awaitable<Result<bool>> http1_loop(Stream& stream, beast::flat_buffer& buffer,
                                         LoopState<Stream>& state, const Http1Settings& settings,
                                         GracefulShutdown& shutdown,
                                         const SharedConnectionContext& connection,
                                         const RequestHandler& handler, RequestDeadline* deadline,
                                         bool may_park, std::optional<error_code> resumed) {
    auto& socket = state.socket;
    ConnectionClock& clock = state.clock;
    bool& idle = state.idle;
    std::string& head = state.head;
    bool& read_filled = state.read_filled;
    std::unique_ptr<Http1EarlyHints<Stream>>& hints = state.hints;
    auto arm_grace = [&state] { state.arm_grace(); };
    // Whether the wait that ended with `ec` was cancelled for the connection to park (and
    // nothing else happened meanwhile): the loop then lets go of its frame.
    auto parks = [&clock, &shutdown](const error_code& ec) {
        return clock.take_park_due() && ec == asio::error::operation_aborted && !clock.expired() &&
               !shutdown.requested();
    };
    shutdown.on_request([&state] {
        if (state.idle)
            state.arm_grace();
    });
    if (head.capacity() == 0)
        head.reserve(512);

    for (;;) {
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(settings.max_header_bytes));
        // Bodies are streamed to the handler, so their size costs no memory here; whatever
        // must hold a whole body sets its own limit.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        std::shared_ptr<BodyReader<Stream>> body_reader;
        // The body stream must not reach this iteration's parser once the loop moves on.
        struct ReaderRelease {
            std::shared_ptr<BodyReader<Stream>>& reader;
            ~ReaderRelease() {
                if (reader)
                    reader->parser = nullptr;
            }
        } release{body_reader};
        idle = true;
        // After a shutdown request the next request still gets the grace to arrive (it may
        // have been sent before the client saw anything), and is answered with close.
        if (shutdown.requested())
            arm_grace();
        bool had_bytes = buffer.size() > 0;
        // A resumed loop continues the wait it paused in: its deadline is still the one set
        // before the pause.
        // The head's deadline and the park's begin at one instant, read once: nothing waits
        // between the two.
        std::optional<ConnectionClock::Clock::time_point> wait_began;
        if (!resumed) {
            wait_began = head_wait_began();
            clock.expires_at(*wait_began + settings.header_read_timeout);
        }
        // The first park of this wait reuses that instant; a later one (after a wake-up that
        // found nothing) reads the clock again.
        auto park_from_now = [&] {
            const ConnectionClock::Clock::time_point now =
                wait_began ? *wait_began : head_wait_began();
            wait_began.reset();
            clock.park_after(now + park_delay);
        };
        error_code ec;
        // Parses and reads until the head is whole, in this frame: a request that is there
        // already costs no coroutine. A keep-alive client sends its next request only once it
        // has the answer, so the socket is mostly empty here: then one asynchronous read waits
        // and reads as soon as the socket becomes readable. The read that brought the last
        // request found the socket empty, and the loop knows it (DrainingBuffer, or
        // note_input_drained after a read of our own), so this read does not try first and fail;
        // nor does it change the socket's registration with the loop, as a readiness wait would.
        // Only after a read that filled all the room, when more is probably there, is a plain
        // socket read at once.
        ec = parse_buffered(buffer, parser, true);
        if (!ec && !parser.is_header_done() && buffer.capacity() < head_read_room) {
            buffer.reserve(head_read_room);
        }
        // Part of this head came behind the last request, with a read that told the loop the
        // socket was empty: the end of the stream may have come with those bytes, unseen by a
        // read that waits for news, which would then wait until the head times out. The rest
        // is read at once instead.
        if (had_bytes && !ec && !parser.is_header_done())
            read_filled = true;
        // What a read of `n` bytes into `room` brought goes to the parser; an end of input or
        // an error ends the reading (true).
        // Whether the last read of this head took less than it had room for (so that the socket
        // held nothing more then but, perhaps, the end of its stream).
        bool short_read = false;
        // Whether that read was one of our own, past the reactor, which the reactor has to be
        // told of. The reactor's reads record an empty socket themselves (DrainingBuffer), under
        // its lock: telling it afterwards could come after it took news of bytes that came
        // since, and the connection would then wait for bytes it already has.
        bool may_note_drained = false;
        auto take_read = [&](std::size_t n, std::size_t room) {
            short_read = false;
            if (ec) {
                if (ec == asio::error::eof) {
                    ec = end_of_input(parser);
                }
                return true;
            }
            buffer.commit(n);
            http::count_socket_read();
            read_filled = n == room;
            short_read = !read_filled;
            ec = parse_buffered(buffer, parser, true);
            return false;
        };
        while (!ec && !parser.is_header_done()) {
            if constexpr (std::is_same_v<Stream, PlainStream>) {
                if (resumed) {
                    // The parked connection's wait ended: the socket is readable (or failed).
                    ec = *resumed;
                    resumed.reset();
                    if (ec) {
                        break;
                    }
                    read_filled = true;
                }
                if (read_filled) {
                    bool would_block = false;
                    ec = take_available(socket, buffer, parser, would_block, read_filled);
                    if (ec) {
                        break;
                    }
                    if (!would_block) {
                        short_read = !read_filled;
                        may_note_drained = true;
                        ec = parse_buffered(buffer, parser, true);
                        continue;
                    }
                }
                if (may_park && buffer.size() == 0 && !parser.got_some() && !shutdown.requested()) {
                    // Nothing of the next request yet. After a while without one the caller
                    // waits without this frame, and the buffer and the head's room go too.
                    // Until then the wait is a read: the reactor reads as soon as bytes come,
                    // and the socket is not re-registered with it as a readiness wait would
                    // be every time. (A head begun stays with its parser: the parser may have
                    // taken its first lines out of the buffer already.)
                    park_from_now();
                    asio::mutable_buffer space = buffer.prepare(beast::read_size(buffer, 65536));
                    std::size_t n = 0;
                    may_note_drained = false;
                    std::tie(ec, n) = co_await read_next_head(socket, space);
                    if (parks(ec)) {
                        buffer.shrink_to_fit();
                        std::string().swap(head);
                        co_return true;
                    }
                    if (take_read(n, space.size())) {
                        break;
                    }
                    // Only part of a head: the rest is read at once. The short read told the
                    // loop the socket is empty, but the end of the stream may have come with
                    // those bytes, and a read waiting for news of it would wait until the head
                    // times out.
                    if (!ec && !parser.is_header_done())
                        read_filled = true;
                    continue;
                }
            }
            if constexpr (!std::is_same_v<Stream, PlainStream>) {
                if (resumed) {
                    // The parked connection's wait ended: the socket is readable (or failed).
                    ec = *resumed;
                    resumed.reset();
                    if (ec) {
                        break;
                    }
                } else if (buffer.size() == 0 && SSL_has_pending(stream.native_handle()) == 0 &&
                           !stream.has_staged()) {
                    // Nothing of the next request yet, and the session holds no bytes already
                    // read: the buffers go back until bytes arrive, and after a while without
                    // a request the caller waits without this frame, as on a plain connection.
                    // The wait reads what comes first (see TlsSocketStream).
                    // A connection that may park keeps its buffer until it does.
                    if (!may_park) {
                        buffer.shrink_to_fit();
                    }
                    stream.release_buffers();
                    if (may_park && !parser.got_some()) {
                        park_from_now();
                        std::tie(ec) = co_await wait_staged_uncancelled(stream);
                        if (parks(ec)) {
                            buffer.shrink_to_fit();
                            stream.release_staging();
                            std::string().swap(head);
                            co_return true;
                        }
                    } else {
                        std::tie(ec) = co_await wait_staged_uncancelled(stream);
                    }
                    if (ec) {
                        break;
                    }
                }
            }
            asio::mutable_buffer space = buffer.prepare(beast::read_size(buffer, 65536));
            std::size_t n = 0;
            may_note_drained = false;
            std::tie(ec, n) = co_await read_uncancelled(io_of(stream), space);
            if (take_read(n, space.size())) {
                break;
            }
        }
        idle = false;
        if (ec) {
            if (clock.expired()) {
                // An idle keep-alive connection that sends nothing more is simply closed; one
                // that started a head and did not finish it in time is told so.
                if (!had_bytes && buffer.size() == 0)
                    co_return false;
                co_await write_rejection(stream, clock, head, *connection, RejectionKind::TimedOut);
                co_return make_error("timed out reading the request head");
            }
            if (shutdown.requested() && ec == asio::error::operation_aborted)
                co_return false;
            if (quiet_close(ec) && buffer.size() == 0)
                co_return false;
            if (ec == bhttp::error::header_limit) {
                co_await write_simple(stream, clock, 431, "Request Header Fields Too Large\n");
                co_return make_error(ec.message());
            }
            if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                ec != bhttp::error::partial_message) {
                co_await write_rejection(stream, clock, head, *connection,
                                         RejectionKind::Malformed);
            }
            co_return make_error(ec.message());
        }
        http::HttpRequest& request = parser.request();
        request.received = http::current_receive_stamp();
        bool http10 = parser.version() < 11;
        bool expects_body =
            parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
        if constexpr (std::is_same_v<Stream, PlainStream>) {
            // The head came whole with the read just made, which found nothing behind it: the
            // wait for the next head need not try a read first. Nothing has run on the loop
            // since that read. Only the end of the stream may have come with the head, unseen
            // (an edge-triggered loop has no news of it then): a keep-alive connection that
            // parks is then closed when it parks, a little later, instead of at once (the
            // parked connections' watch sees the end); a connection that does not park, closes
            // after this request or reads a body keeps trying its reads first.
            if (may_park && short_read && may_note_drained && buffer.size() == 0 && !expects_body &&
                parser.keep_alive()) {
                note_input_drained(socket);
            }
        }
        bool expect_continue = false;
        if (!http10 && expects_body) {
            auto expect = request.headers.find("expect");
            expect_continue = expect && http::iequals(*expect, "100-continue");
        }
        if (expects_body) {
            body_reader = std::make_shared<BodyReader<Stream>>(
                BodyReader<Stream>{stream, clock, buffer, &parser, settings.header_read_timeout});
            // The client is told to go on once the handler first reads the body, so a request
            // refused without reading it costs no upload. Early hints share the connection's
            // writes, so with them the go-ahead is sent at once instead.
            if (expect_continue && settings.early_hints) {
                static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                clock.expires_after(write_timeout);
                std::tie(ec, std::ignore) =
                    co_await asio::async_write(io_of(stream), asio::buffer(go_on), as_result);
                if (ec)
                    co_return make_error(ec.message());
            } else {
                body_reader->send_continue = expect_continue;
            }
        }
        clock.expires_never();

        if (!parser.target_valid()) {
            co_await write_simple(stream, clock, 400, "Bad Request\n");
            co_return make_error("invalid request target");
        }
        request.version = http10 ? http::HttpVersion::Http10 : http::HttpVersion::Http11;
        if (body_reader) {
            request.body = http::HttpBody::from_stream(
                std::make_unique<Http1RequestBody<Stream>>(body_reader));
        }
        bool keep_alive = parser.keep_alive();
        bool head_request = parser.method() == bhttp::verb::head;
        // A request that asks to switch protocols gets the connection's upgrade handle.
        http::SharedUpgradeHandle upgrade;
        // A CONNECT that a stage answers with 2xx turns the connection into a tunnel.
        const bool connect_request = parser.method() == bhttp::verb::connect;
        if (connect_request && !expects_body) {
            upgrade = std::make_shared<http::UpgradeHandle>(stream.get_executor());
            request.upgrade = upgrade;
        } else if (!http10 && !expects_body) {
            auto asked = request.headers.find("upgrade");
            auto connection_field = request.headers.find("connection");
            if (asked && connection_field && http::list_has_token(*connection_field, "upgrade")) {
                upgrade = std::make_shared<http::UpgradeHandle>(stream.get_executor());
                request.upgrade = upgrade;
            }
        }

        EarlyHintsSender* hint_sender = nullptr;
        if (settings.early_hints && !http10) {
            if (!hints)
                hints = std::make_unique<Http1EarlyHints<Stream>>(stream);
            hint_sender = &*hints;
        }
        DisconnectWatch* watch = nullptr;
        if (!expects_body && deadline != nullptr) {
            if (!state.disconnect_watch)
                state.disconnect_watch = std::make_shared<DisconnectWatch>(socket);
            watch = state.disconnect_watch.get();
            watch->start(*deadline);
        }
        std::optional<Result<http::HttpResponseMessage>> served;
        try {
            served.emplace(co_await serve_request(std::move(request), connection, handler,
                                                  hint_sender, deadline));
        } catch (...) {
            // What a cancelled handling throws is of no interest once its client has gone.
            if (watch == nullptr || !watch->stop())
                throw;
        }
        if (watch != nullptr && watch->stop()) {
            // Nobody is left to answer: the connection closes, as the client's did, once an
            // early hint on its way has failed too.
            co_await asio::this_coro::reset_cancellation_state();
            if (hints)
                co_await hints->wait_idle();
            co_return false;
        }
        auto& result = *served;
        // A client that ended its side is answered, and the connection then closes.
        const bool client_ended = watch != nullptr && watch->ended();
        if (hints)
            co_await hints->wait_idle();
        if (!result) {
            // An aborted request gets no byte of an answer: the connection just closes.
            if (!http::is_abort_error(result.error()))
                co_await write_simple(stream, clock, 500, "Internal Server Error\n");
            co_return make_error(result.error().message());
        }
        http::HttpResponseMessage& response = *result;
        if (upgrade) {
            auto protocol = response.headers.find("upgrade");
            const bool tunnel = connect_request && response.status >= 200 &&
                                response.status < 300 && upgrade->claimed();
            if (tunnel || (response.status == 101 && upgrade->claimed() && protocol)) {
                std::string switching =
                    tunnel ? tunnel_head(response) : switching_head(response, *protocol);
                clock.expires_after(write_timeout);
                std::tie(ec, std::ignore) =
                    co_await asio::async_write(io_of(stream), asio::buffer(switching), as_result);
                clock.expires_never();
                if (ec) {
                    upgrade->fail(ec.message());
                    co_return false;
                }
                // The connection leaves HTTP: it stays open until the upgraded side is dropped.
                auto released = std::make_shared<asio::steady_timer>(stream.get_executor());
                released->expires_at(asio::steady_timer::time_point::max());
                std::string leftover(static_cast<const char*>(buffer.data().data()), buffer.size());
                buffer.consume(buffer.size());
                // The read buffer is not used again while the connection is upgraded.
                buffer.shrink_to_fit();
                upgrade->fulfil(std::make_unique<DriverUpgradedIo<Stream>>(
                    stream, std::move(leftover), released));
                upgrade.reset();
                auto token = as_result;
                co_await asio::async_initiate<decltype(token), void(error_code)>(
                    [&released](auto handler) {
                        released->async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                                          std::move(handler)));
                    },
                    token);
                co_return false;
            }
            upgrade->fail(connect_request          ? "the CONNECT was not answered with 2xx"
                          : response.status == 101 ? "the answer named no protocol to switch to"
                                                   : "the response did not switch protocols");
            upgrade.reset();
            // A client told 2xx takes the connection for a tunnel: it cannot go on as HTTP.
            if (connect_request && response.status / 100 == 2)
                keep_alive = false;
        }
        if (response.status < 200) {
            // An informational status cannot end the exchange: the client would wait on for the
            // final answer, and take the next request's for it.
            co_await write_simple(stream, clock, 500, "Internal Server Error\n");
            co_return make_error("an informational status cannot be a final answer");
        }
        if (shutdown.requested() || client_ended)
            keep_alive = false;
        // A client that asked for 100 Continue but sent its body at once (bytes of it came
        // behind the head) is not waiting for the go-ahead: its body can be dropped like any
        // unread one, and the request pipelined behind it served.
        if (keep_alive && body_reader && body_reader->send_continue && !parser.is_done() &&
            !parser.chunked() && buffer.size() > 0 &&
            parser.content_length_remaining().value_or(most_discarded_body + 1) <=
                most_discarded_body)
            body_reader->send_continue = false;
        // A body that could not be read, or one the client still holds back for a 100 Continue
        // it never got, leaves the connection without a known next request.
        if (body_reader && !parser.is_done() &&
            (!body_reader->failure.empty() || body_reader->send_continue || body_reader->reading))
            keep_alive = false;
        WriteOutcome written;
        const ResponsePlan plan = put_head(head, response, head_request, keep_alive, http10);
        std::optional<std::string_view> whole;
        if constexpr (std::is_same_v<Stream, PlainStream>) {
            whole = body_in_memory(response, plan);
        }
        if (whole) {
            // The usual answer: all in memory, taken by the socket at once, with no coroutine of
            // its own; what the socket does not take goes the asynchronous way.
            written.closes = plan.close;
            const std::array buffers{asio::const_buffer(asio::buffer(head)),
                                     asio::const_buffer(whole->data(), whole->size())};
            std::size_t done = send_now(socket, buffers, written.ec);
            if (!written.ec && done < total_size(buffers)) {
                clock.expires_after(write_timeout);
                written.ec = co_await write_rest(socket, buffers, done);
            }
        } else {
            written = co_await write_planned(stream, clock, head, response, plan);
        }
        clock.expires_never();
        if (written.ec) {
            if (quiet_close(written.ec))
                co_return false;
            co_return make_error(written.ec.message());
        }
        if (!written.body_error.empty())
            co_return make_error(written.body_error);
        if (!written.closes && body_reader && !parser.is_done()) {
            bool drained = co_await discard_rest_of_body(*body_reader);
            if (!drained) {
                co_await linger_before_close(stream, clock);
                co_return false;
            }
        }
        if (written.closes) {
            co_await linger_before_close(stream, clock);
            co_return false;
        }
    }
    co_return false;
}

template <typename Stream>
asio::awaitable<Result<void>> run_http1_connection(Stream& stream, beast::flat_buffer& buffer,
                                                   const Http1Settings& settings,
                                                   GracefulShutdown& shutdown,
                                                   SharedConnectionContext connection,
                                                   const RequestHandler& handler,
                                                   RequestDeadline* deadline) {
    LoopState<Stream> state(stream);
    Result<bool> outcome = co_await http1_loop(stream, buffer, state, settings, shutdown,
                                               connection, handler, deadline, false, std::nullopt);
    if (!outcome)
        co_return tl::unexpected(std::move(outcome.error()));
    co_return Result<void>{};
}

struct Http1LoopState : LoopState<PlainStream> {
    using LoopState<PlainStream>::LoopState;
};

struct Http1TlsLoopState : LoopState<TlsStream> {
    using LoopState<TlsStream>::LoopState;
};

std::shared_ptr<Http1LoopState> make_http1_loop_state(PlainStream& stream) {
    return std::make_shared<Http1LoopState>(stream);
}

std::shared_ptr<Http1TlsLoopState> make_http1_loop_state(TlsStream& stream) {
    return std::make_shared<Http1TlsLoopState>(stream);
}

std::chrono::steady_clock::time_point http1_idle_deadline(const Http1LoopState& state) {
    return state.clock.deadline();
}

void resume_http1_idle_deadline(Http1LoopState& state, std::chrono::steady_clock::time_point at) {
    state.clock.expires_at(at);
}

asio::awaitable<Result<bool>> run_http1_until_idle(
    PlainStream& stream, beast::flat_buffer& buffer, Http1LoopState& state,
    const Http1Settings& settings, GracefulShutdown& shutdown,
    const SharedConnectionContext& connection, const RequestHandler& handler,
    RequestDeadline* deadline, std::optional<error_code> resumed) {
    return http1_loop<PlainStream>(stream, buffer, state, settings, shutdown, connection, handler,
                                   deadline, true, resumed);
}

asio::awaitable<Result<bool>> run_http1_until_idle(
    TlsStream& stream, beast::flat_buffer& buffer, Http1TlsLoopState& state,
    const Http1Settings& settings, GracefulShutdown& shutdown,
    const SharedConnectionContext& connection, const RequestHandler& handler,
    RequestDeadline* deadline, std::optional<error_code> resumed) {
    return http1_loop<TlsStream>(stream, buffer, state, settings, shutdown, connection, handler,
                                 deadline, true, resumed);
}

template asio::awaitable<Result<void>> run_http1_connection<PlainStream>(
    PlainStream&, beast::flat_buffer&, const Http1Settings&, GracefulShutdown&,
    SharedConnectionContext, const RequestHandler&, RequestDeadline*);
template asio::awaitable<Result<void>> run_http1_connection<TlsStream>(
    TlsStream&, beast::flat_buffer&, const Http1Settings&, GracefulShutdown&,
    SharedConnectionContext, const RequestHandler&, RequestDeadline*);

}  // namespace tarvex::http_server
