#include "modules/http-server/server/driver_settings.hpp"

namespace tarvex::http_server {

Http1Settings http1_settings(const HttpHostOptions& options) {
    Http1Settings settings;
    settings.early_hints = options.h1_enable_early_hints;
    return settings;
}

Http2Settings http2_settings(const HttpHostOptions& options) {
    Http2Settings settings;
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
