#pragma once

// WebSocket over HTTP/2 and HTTP/3 streams (extended CONNECT) to an HTTP/1.1 back end: the
// back end is asked for the usual Upgrade handshake, and once it has switched, the client's
// stream and the back end's connection are joined into a byte tunnel. What the client sends on
// the stream (its request body) goes to the back end; what the back end sends is the body of
// the 200 that answers the stream.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "http-client/upstream_http.hpp"
#include "types/http/http_body.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_proxy {

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string make_websocket_key();
// The Sec-WebSocket-Accept a back end must answer `key` with.
std::string websocket_accept(std::string_view key);

// Where a tunnel's warnings go, and the back end they name.
struct StreamTunnelLog {
    observability::SharedObservabilityEmitter emitter;
    std::optional<http::TraceContext> trace;
    std::string backend_url;
    std::optional<std::string> unix_path;

    void warn(std::string message, std::string_view summary,
              std::optional<std::string> error) const;
};

// Joins the client's stream (`client`: its request body) with the back end's switched
// connection and returns the body of the client's answer. The client's end of the stream
// shuts the back end's sending direction; the back end's end ends the answer; the stream going
// away (a reset, the connection's end) closes the back end connection, and so does a tunnel
// with no byte either way for `idle_timeout`. Runs on `executor`, the stream's.
http::HttpBody join_stream_tunnel(http::HttpBody client,
                                  std::unique_ptr<http_client::UpgradedStream> backend,
                                  StreamTunnelLog log,
                                  std::optional<std::chrono::steady_clock::duration> idle_timeout,
                                  boost::asio::any_io_executor executor);

}  // namespace tarvex::http_proxy
