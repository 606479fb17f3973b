#pragma once

// HTTP dates: the three forms HTTP/1.1 accepts are read (IMF-fixdate, the obsolete RFC 850 form
// and the asctime form); IMF-fixdate in GMT is written. Times are whole seconds since the Unix
// epoch, which is all the precision an HTTP date carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::platform {

// "Sun, 06 Nov 1994 08:49:37 GMT". Seconds before year 0 or after 9999 are clamped to the range.
std::string format_http_date(std::int64_t unix_seconds);

// The date of any of the three forms, or none. Two-digit RFC 850 years follow the usual
// window: 00 to 69 are 2000 to 2069, 70 to 99 are 1970 to 1999. Weekday names are checked for
// their form (abbreviated or full) but not against the date; surrounding white space is refused.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace tarvex::platform
