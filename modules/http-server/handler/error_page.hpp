#pragma once

// The server's own HTML page for an error status, used when no error stage answered.

#include <cstdint>
#include <optional>
#include <string_view>

#include "types/http/header_map.hpp"
#include "types/http/http_message.hpp"

namespace tarvex::http_server {

// The reason phrase of a status ("Not Found"); empty for statuses without one.
std::string_view status_reason_phrase(std::uint16_t status) noexcept;

// The sentence the error page shows for a status; the 500 text names the administrator when
// an address is given.
std::string status_description(std::uint16_t status, std::optional<std::string_view> admin_email);

// The page for `status` (any value outside 100 to 999 becomes 500). The extra headers come
// first, in order, then Content-Type text/html. When an extra header cannot be written (a name
// that is no token, a value with control bytes), the 500 page without extra headers is
// returned instead.
http::HttpResponseMessage build_builtin_error_page(std::uint16_t status,
                                                   const http::HeaderMap* extra_headers,
                                                   std::optional<std::string_view> admin_email,
                                                   std::optional<std::string_view> trace_id);

}  // namespace tarvex::http_server
