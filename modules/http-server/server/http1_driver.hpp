#pragma once
// The HTTP/1.0 and HTTP/1.1 connection driver: reads request heads and bodies
// with Beast's parser, hands each request to `serve_request` and writes the
// responses in order, with keep-alive and pipelining. Instantiated for plain
// and TLS streams.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/result.hpp"
#include "modules/http-server/server/driver_settings.hpp"
#include "modules/http-server/server/request_entry.hpp"
#include "modules/http-server/server/tls_socket_stream.hpp"

namespace tarvex::http_server {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = TlsSocketStream;

// Runs until the client closes, a response asks to close, an error, or a
// graceful shutdown. Fails with the reason when the connection ended because of
// an error. With `deadline`, the coroutine running this driver must have been spawned with
// its slot bound; requests then run their time-out on it.
template <typename Stream>
boost::asio::awaitable<Result<void>> run_http1_connection(
    Stream& stream, boost::beast::flat_buffer& buffer, const Http1Settings& settings,
    GracefulShutdown& shutdown, SharedConnectionContext connection, const RequestHandler& handler,
    RequestDeadline* deadline = nullptr);

extern template boost::asio::awaitable<Result<void>> run_http1_connection<PlainStream>(
    PlainStream&, boost::beast::flat_buffer&, const Http1Settings&, GracefulShutdown&,
    SharedConnectionContext, const RequestHandler&, RequestDeadline*);
extern template boost::asio::awaitable<Result<void>> run_http1_connection<TlsStream>(
    TlsStream&, boost::beast::flat_buffer&, const Http1Settings&, GracefulShutdown&,
    SharedConnectionContext, const RequestHandler&, RequestDeadline*);

// What a plain connection's request loop keeps while it waits for the next request without a
// coroutine (below).
struct Http1LoopState;
std::shared_ptr<Http1LoopState> make_http1_loop_state(PlainStream& stream);
struct Http1TlsLoopState;
std::shared_ptr<Http1TlsLoopState> make_http1_loop_state(TlsStream& stream);
// When the connection's wait for its next head times out; a connection that parked and is
// served by a new state gives that state the deadline it paused with.
std::chrono::steady_clock::time_point http1_idle_deadline(const Http1LoopState& state);
void resume_http1_idle_deadline(Http1LoopState& state, std::chrono::steady_clock::time_point at);

// The same loop on a plain connection, but it does not wait long for a keep-alive connection's
// next request: when none has come for a short while it returns true with `buffer` empty, so that
// an idle connection keeps no coroutine frame (the caller may let go of `state`, `buffer` and
// the stream too, keeping only the socket, and make them again). The caller then waits for the
// socket to become readable and calls again with the wait's outcome in `resumed`, on a
// coroutine spawned with `deadline`'s slot bound; a new `state` first gets the deadline the
// connection paused with (resume_http1_idle_deadline). False when the connection is over; an
// error as run_http1_connection.
boost::asio::awaitable<Result<bool>> run_http1_until_idle(
    PlainStream& stream, boost::beast::flat_buffer& buffer, Http1LoopState& state,
    const Http1Settings& settings, GracefulShutdown& shutdown,
    const SharedConnectionContext& connection, const RequestHandler& handler,
    RequestDeadline* deadline, std::optional<boost::system::error_code> resumed);
// The same on a TLS connection: there the caller keeps the stream and `state`.
boost::asio::awaitable<Result<bool>> run_http1_until_idle(
    TlsStream& stream, boost::beast::flat_buffer& buffer, Http1TlsLoopState& state,
    const Http1Settings& settings, GracefulShutdown& shutdown,
    const SharedConnectionContext& connection, const RequestHandler& handler,
    RequestDeadline* deadline, std::optional<boost::system::error_code> resumed);

// The status line and header block of a response (without the final empty
// line's CR LF pair, which the caller adds after framing headers). Exposed for
// tests.
void append_status_line(std::string& out, unsigned status);

}  // namespace tarvex::http_server
