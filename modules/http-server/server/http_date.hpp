#pragma once
#include <string_view>

namespace tarvex::http_server {

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted at most once
// per second per thread.
std::string_view current_http_date();

}  // namespace tarvex::http_server
