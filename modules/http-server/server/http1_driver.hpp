#pragma once
// The HTTP/1.0 and HTTP/1.1 connection driver: reads request heads and bodies
// with Beast's parser, hands each request to `serve_request` and writes the
// responses in order, with keep-alive and pipelining. Instantiated for plain
// and TLS streams.

#include <chrono>
#include <memory>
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

// The status line and header block of a response (without the final empty
// line's CR LF pair, which the caller adds after framing headers). Exposed for
// tests.
void append_status_line(std::string& out, unsigned status);

}  // namespace tarvex::http_server
