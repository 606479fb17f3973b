#pragma once

// What the HTTP clients of an upstream connection take and give: one request to send and the
// response that comes back, with its body streamed from the connection.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http-client/upstream_stream.hpp"
#include "types/http/header_map.hpp"
#include "types/http/http_body.hpp"

namespace tarvex::http_client {

// A field the sender writes after the lines of the request's map: a caller that makes a few
// fields afresh for every request (a relay's forwarding fields) hands them over as views
// instead of lines of the map. The name is lower case and names no framing field; the value is
// one a head may hold as it is (the caller made or checked it), so the HTTP/1.1 sender copies
// both without a look. Both texts, and the list they are in, stay valid until the send has
// ended.
struct AddedField {
    std::string_view name;
    std::string_view value;
};

// One request as it goes to the upstream. Header names are lower case; the body is read by the
// client as it sends, and `body_started` tells afterwards whether it touched the body at all
// (an untouched body may be sent again elsewhere).
struct UpstreamRequest {
    std::string method = "GET";
    // Origin form ("/path?query") for HTTP/1.1 and the :path of HTTP/2.
    std::string target = "/";
    // The :authority of HTTP/2 (HTTP/1.1 sends the host field of `headers`).
    std::string authority;
    // "http" or "https", for HTTP/2's :scheme.
    std::string scheme = "http";
    http::HeaderMap headers;
    // Written after `headers`, in this order: a view of the caller's list.
    std::span<const AddedField> added;
    http::HttpBody body;
    bool body_started = false;
    // HTTP/1.x only: send the request line as HTTP/1.0 (the body is then framed by its length,
    // or by the end of the connection).
    bool http10 = false;
    // HTTP/1.x only: the response head comes without its connection fields (Connection,
    // Keep-Alive, Proxy-Connection, Transfer-Encoding, and Upgrade but in a 101), for a caller
    // that would remove them; what its Connection lines said is in connection_tokens.
    bool drop_connection_fields = false;
};

// An upgraded connection after a 101: the raw stream, bytes the client had read past the
// response head delivered first.
class UpgradedStream {
  public:
    UpgradedStream(UpstreamStreamPtr stream, std::string leftover)
        : stream_(std::move(stream)), leftover_(std::move(leftover)) {}

    boost::asio::awaitable<std::pair<error_code, std::size_t>> read_some(
        boost::asio::mutable_buffer space);
    boost::asio::awaitable<error_code> wait_readable() {
        if (leftover_at_ < leftover_.size())
            co_return error_code{};
        co_return co_await stream_->wait_readable();
    }
    boost::asio::awaitable<error_code> write(std::string_view bytes) {
        return stream_->write(bytes);
    }
    boost::asio::awaitable<error_code> shutdown_send() { return stream_->shutdown_send(); }
    void close() { stream_->close(); }
    UpstreamStream& stream() { return *stream_; }

  private:
    UpstreamStreamPtr stream_;
    std::string leftover_;
    std::size_t leftover_at_ = 0;
};

struct UpstreamResponse {
    std::uint16_t status = 0;
    http::HeaderMap headers;
    http::HttpBody body;
    // A 101 to an upgrade request: the connection, which has left HTTP.
    std::unique_ptr<UpgradedStream> upgraded;
    // Set when the request asked to drop the connection fields and the client did: the values
    // of the Connection lines, joined by commas.
    bool connection_fields_dropped = false;
    std::string connection_tokens;
};

}  // namespace tarvex::http_client
