#pragma once

// The HTTP/1.1 client of one upstream connection: it writes one request at a time (the body
// framed from what the body knows of its length, never from the client's own framing fields),
// reads the response head with the bounded response parser and streams the body. The
// connection is ready for the next request once a body was read to its end and the response
// allows reuse; a 101 hands the stream to the caller.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http-client/upstream_error.hpp"
#include "http-client/upstream_http.hpp"

namespace tarvex::core {
class LayeredConfiguration;
}

namespace tarvex::http_client {

// How long an upstream exchange or a tunnel may go without a byte: the host's HTTP `timeout`
// (300 seconds when unset, a count of seconds or a duration text); `timeout false` leaves it
// unbounded (nullopt).
std::optional<std::chrono::steady_clock::duration> host_read_idle_timeout(
    const core::LayeredConfiguration& configuration);

class ResponseParser;

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
  public:
    // With the stream's drop guard when the connection opened the stream itself: once the
    // connection ends, a stream it handed to a tunnel may go on from another event loop.
    explicit Http1Connection(UpstreamStreamPtr stream,
                             std::optional<SendStreamDropGuard> guard = std::nullopt);
    ~Http1Connection();

    // Ready for a request now: the previous exchange is over and the peer has not closed.
    bool is_ready() const;
    // Closed: by this side, after an error, or after a response that ends the connection.
    bool is_closed() const;
    // Looks (without waiting) whether the peer closed an idle connection, and closes it then;
    // true while it is still open. A send that follows at once, without a suspension between,
    // knows from it that nothing came in since: its answer is then awaited without a first
    // read attempt that could only fail. With `recent` (the connection was in use a moment
    // ago) the look is spared when the event loop has seen nothing come in since the last
    // answer was read to the end: a peer's close would have been reported as well.
    bool probe(bool recent = false);
    // Whether an exchange is under way (a response body still streams).
    bool is_busy() const noexcept { return state_ == State::Busy; }
    void close();

    // Sends one request and awaits the response head. Fails with a send_request_error whose
    // text starts "Bad gateway: ", or "connection was not ready" when it is busy or closed.
    boost::asio::awaitable<UpstreamResult<UpstreamResponse>> send(UpstreamRequest& request);

    // The body stream's hooks.
    enum class State : std::uint8_t { Idle, Busy, Closed };
    void finish_exchange(bool reusable);
    UpstreamStream& stream() { return *stream_; }
    boost::beast::flat_buffer& buffer() { return buffer_; }

    // How long a read of a response may wait for bytes before the connection is given up
    // (300 s by default; none: no limit).
    void set_read_idle_timeout(std::optional<std::chrono::steady_clock::duration> timeout) {
        read_idle_timeout_ = timeout;
    }
    // Whether the event loop runs on after the exchanges (a worker's loop does; a caller that
    // runs its own loop until a fetch returns does not): the limit's timer may then stay armed
    // while the connection waits idle in the pool, rather than being set and cancelled for
    // every exchange. Its wait ends with the connection or at the limit, and holds nothing.
    void set_loop_outlives_exchanges(bool outlives) noexcept { loop_outlives_ = outlives; }
    // Arms the limit before a read, and disarms it once the exchange is over.
    void arm_read_timer();
    void disarm_read_timer();

  private:
    // Before the stream, so that it goes after it.
    std::optional<SendStreamDropGuard> guard_;
    UpstreamStreamPtr stream_;
    boost::beast::flat_buffer buffer_;
    // The request head being written.
    std::string head_;
    // The parser of the last answer that came whole with its head, made new in its own memory
    // for the next one.
    std::unique_ptr<ResponseParser> spare_parser_;
    State state_ = State::Idle;
    // Set by a probe that found the connection open and quiet; taken by the next send.
    bool quiet_ = false;
    std::optional<std::chrono::steady_clock::duration> read_idle_timeout_ =
        std::chrono::seconds(300);
    std::unique_ptr<boost::asio::steady_timer> read_timer_;
    // Reads come much faster than the limit passes, so moving the deadline later only records
    // it: the timer stays armed for the earlier instant and, when it fires early, waits again
    // for the recorded one. Disarming clears the deadline and leaves the timer alone.
    void start_read_timer(std::chrono::steady_clock::time_point at);
    std::optional<std::chrono::steady_clock::time_point> read_deadline_;
    std::chrono::steady_clock::time_point read_timer_at_{};
    bool read_timer_waiting_ = false;
    bool loop_outlives_ = false;
};

}  // namespace tarvex::http_client
