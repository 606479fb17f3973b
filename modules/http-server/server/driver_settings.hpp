#pragma once
// The settings a connection gives its protocol driver, from the connection's
// host options.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "modules/http-server/config/http_host_options.hpp"

namespace tarvex::http_server {

// How long a connection may wait for its client: the HTTP/1.x header read time-out, and the
// time an HTTP/2 connection may stay without an open stream (or without its preface).
inline constexpr std::chrono::nanoseconds default_connection_idle_timeout =
    std::chrono::seconds(30);

// The idle time-out the settings below get: the default, unless a test program has shortened
// it. Set it before connections are accepted.
std::chrono::nanoseconds connection_idle_timeout();
void set_connection_idle_timeout(std::chrono::nanoseconds timeout);

struct Http1Settings {
    std::chrono::nanoseconds header_read_timeout = default_connection_idle_timeout;
    bool early_hints = false;
    std::size_t max_header_bytes = 64 * 1024;
};

struct Http2Settings {
    std::uint32_t initial_stream_window = 1048576;
    std::uint32_t initial_connection_window = 65535;
    std::uint32_t max_frame_size = 16384;
    std::uint32_t max_concurrent_streams = 200;
    std::uint32_t max_header_list_size = 16384;
    bool enable_connect_protocol = false;
    // A connection without an open stream for this long is closed with GOAWAY (NO_ERROR).
    std::chrono::nanoseconds idle_timeout = default_connection_idle_timeout;
};

Http1Settings http1_settings(const HttpHostOptions& options);
Http2Settings http2_settings(const HttpHostOptions& options);

// Asks a running driver to finish gracefully: HTTP/1.x answers the request in
// progress with `Connection: close` and stops; HTTP/2 sends GOAWAY and lets
// open streams finish. Lives on the connection's thread.
class GracefulShutdown {
  public:
    bool requested() const noexcept { return requested_; }
    void request() {
        if (requested_)
            return;
        requested_ = true;
        if (on_request_)
            on_request_();
    }
    void on_request(std::function<void()> callback) {
        on_request_ = std::move(callback);
        if (requested_ && on_request_)
            on_request_();
    }

  private:
    bool requested_ = false;
    std::function<void()> on_request_;
};

}  // namespace tarvex::http_server
