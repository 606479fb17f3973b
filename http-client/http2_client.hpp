#pragma once

// The HTTP/2 client of one upstream connection, on nghttp2: many requests at once on one
// connection, request bodies streamed while responses flow (gRPC's streaming calls), response
// bodies taken under flow control (a body beyond the stream window arrives only as it is
// consumed) and response trailers passed on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "http-client/upstream_error.hpp"
#include "http-client/upstream_http.hpp"

struct nghttp2_session;

namespace tarvex::http_client {

// The client's fixed settings.
inline constexpr std::uint32_t h2_initial_stream_window = 2 * 1024 * 1024;
inline constexpr std::uint32_t h2_initial_connection_window = 5 * 1024 * 1024;
inline constexpr std::uint32_t h2_max_frame_size = 16384;
inline constexpr std::uint32_t h2_max_header_list_size = 16384;
inline constexpr std::uint32_t h2_streams_before_settings = 100;

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
  public:
    struct StreamState;

    // Writes the connection preface and the client's SETTINGS, then starts reading. A write
    // failure is the HTTP-client kind.
    static boost::asio::awaitable<UpstreamResult<std::shared_ptr<Http2Connection>>> handshake(
        UpstreamStreamPtr stream, std::optional<SendStreamDropGuard> guard = std::nullopt);

    explicit Http2Connection(UpstreamStreamPtr stream,
                             std::optional<SendStreamDropGuard> guard = std::nullopt);
    ~Http2Connection();
    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;

    bool is_closed() const noexcept { return closed_; }
    // Open and allowed one more stream.
    bool is_ready() const;
    void close();

    // Opens a stream for the request and awaits the response head. The request body is taken
    // and sent on by the connection while the response streams.
    boost::asio::awaitable<UpstreamResult<UpstreamResponse>> send(UpstreamRequest& request);

    // Used by the stream bodies and the nghttp2 callbacks.
    void schedule_flush();
    void consumed(std::int32_t stream_id, std::size_t bytes);
    void reset_stream(std::int32_t stream_id);
    nghttp2_session* session() noexcept { return session_; }
    std::unordered_map<std::int32_t, std::shared_ptr<StreamState>>& streams() { return streams_; }
    void fail_all(const std::string& reason);

  private:
    boost::asio::awaitable<void> read_loop(std::shared_ptr<Http2Connection> self);
    boost::asio::awaitable<void> write_loop(std::shared_ptr<Http2Connection> self);
    boost::asio::awaitable<void> pump_body(std::shared_ptr<Http2Connection> self,
                                           std::shared_ptr<StreamState> state, http::HttpBody body);

    // Before the stream, so that it goes after it.
    std::optional<SendStreamDropGuard> guard_;
    UpstreamStreamPtr stream_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<StreamState>> streams_;
    std::string out_;
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace tarvex::http_client
