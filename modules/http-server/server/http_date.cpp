/*
 * Formats the UTC clock into a buffer of the calling thread, so no lock is needed.
 */
#include "modules/http-server/server/http_date.hpp"

#include <ctime>

namespace tarvex::http_server {

std::string_view current_http_date() {
    thread_local std::time_t cached_second = 0;
    thread_local char text[40];
    thread_local std::size_t length = 0;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached_second = now;
    }
    // The view points into that buffer, which a call in a later second overwrites.
    return std::string_view(text, length);
}

}  // namespace tarvex::http_server
