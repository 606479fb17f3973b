#pragma once

// RFC 3339 date-time text in UTC with an explicit "+00:00" offset.

#include <chrono>
#include <string>

namespace tarvex::platform {

// "YYYY-MM-DDTHH:MM:SS" then a fraction only when the sub-second part is not zero (3 digits
// for whole milliseconds, 6 for whole microseconds, else 9), then "+00:00". A year outside 0 to
// 9999 is written with its sign and at least four digits.
std::string format_rfc3339(std::chrono::system_clock::time_point time);

}  // namespace tarvex::platform
