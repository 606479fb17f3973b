#pragma once
// The HTTP/2 connection driver on nghttp2: reads frames from the stream, hands
// each request to `serve_request` as soon as it is complete, and writes
// responses as they finish, so that one slow request never holds up the others.
// nghttp2 answers malformed frame sequences with GOAWAY or RST_STREAM and
// guards against rapid resets and CONTINUATION floods.

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "modules/http-server/server/driver_settings.hpp"
#include "modules/http-server/server/http1_driver.hpp"
#include "modules/http-server/server/request_entry.hpp"

namespace tarvex::http_server {

// Called with the error text of every request stream that fails.
using StreamErrorReporter = std::function<void(std::string_view)>;

template <typename Stream>
boost::asio::awaitable<Result<void>> run_http2_connection(Stream& stream,
                                                          const Http2Settings& settings,
                                                          GracefulShutdown& shutdown,
                                                          SharedConnectionContext connection,
                                                          SharedRequestHandler handler,
                                                          StreamErrorReporter report_stream_error);

extern template boost::asio::awaitable<Result<void>> run_http2_connection<PlainStream>(
    PlainStream&, const Http2Settings&, GracefulShutdown&, SharedConnectionContext,
    SharedRequestHandler, StreamErrorReporter);
extern template boost::asio::awaitable<Result<void>> run_http2_connection<TlsStream>(
    TlsStream&, const Http2Settings&, GracefulShutdown&, SharedConnectionContext,
    SharedRequestHandler, StreamErrorReporter);

}  // namespace tarvex::http_server
