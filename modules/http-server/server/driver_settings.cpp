/*
 * Builds the protocol drivers' settings from a host's options and the process-wide idle time-out.
 * The time-out is read when settings are built, so a later change does not reach settings already
 * handed out.
 */
#include "modules/http-server/server/driver_settings.hpp"

#include <atomic>

namespace tarvex::http_server {

namespace {
// Held as a plain count so that it can be atomic. Relaxed order is enough, since no other data is
// published through it.
std::atomic<std::int64_t> idle_timeout_ns{default_connection_idle_timeout.count()};
}  // namespace

std::chrono::nanoseconds connection_idle_timeout() {
    return std::chrono::nanoseconds(idle_timeout_ns.load(std::memory_order_relaxed));
}

void set_connection_idle_timeout(std::chrono::nanoseconds timeout) {
    idle_timeout_ns.store(timeout.count(), std::memory_order_relaxed);
}

Http1Settings http1_settings(const HttpHostOptions& options) {
    Http1Settings settings;
    settings.header_read_timeout = connection_idle_timeout();
    settings.early_hints = options.h1_enable_early_hints;
    return settings;
}

Http2Settings http2_settings(const HttpHostOptions& options) {
    Http2Settings settings;
    settings.idle_timeout = connection_idle_timeout();
    // One option sets both windows: 131072 makes each 131072, while leaving it unset keeps their
    // differing defaults, 1048576 per stream and 65535 per connection.
    if (options.h2_initial_window_size) {
        settings.initial_stream_window = *options.h2_initial_window_size;
        settings.initial_connection_window = *options.h2_initial_window_size;
    }
    if (options.h2_max_frame_size)
        settings.max_frame_size = *options.h2_max_frame_size;
    if (options.h2_max_concurrent_streams) {
        settings.max_concurrent_streams = *options.h2_max_concurrent_streams;
    }
    if (options.h2_max_header_list_size) {
        settings.max_header_list_size = *options.h2_max_header_list_size;
    }
    settings.enable_connect_protocol = options.h2_enable_connect_protocol;
    return settings;
}

}  // namespace tarvex::http_server
