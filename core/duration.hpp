#pragma once

// Durations in configuration values: "90", "90s", "1.5h", "2 d".

#include <chrono>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "core/server_configuration.hpp"

namespace tarvex::core {

// The text is trimmed; a last character of h, m, s or d (either case) selects the unit, any
// other means seconds; the rest is a decimal floating-point number, rounded to the nearest
// nanosecond. "100ms" is an error: "100m" is not a number. Durations too long for
// std::chrono::nanoseconds (about 292 years) are clamped to its maximum.
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

// A Number is seconds, a Float fractional seconds, a String goes through parse_duration.
// Negative, non-finite and unreadable values, Booleans and interpolations give none.
std::optional<std::chrono::nanoseconds> value_as_duration(const ServerConfigurationValue& value);

}  // namespace tarvex::core
