#pragma once

// Whether a plain string is written bare or between double quotes, and the escapes inside
// the quotes.

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/fmt/format_options.hpp"

namespace tarvex::formatter {

// Backslash, double quote, line feed, carriage return and tab escaped; nothing else.
std::string escape_string(std::string_view text);
void append_escaped(std::string& out, std::string_view text);

// Where a string stands: a directive's value, or the left or right operand of a match
// condition. The parser reads a bare word differently in each place (on the left a dotted
// word is a variable name).
enum class StringPlace : std::uint8_t { Value, LeftOperand, RightOperand };

// The text bare when it reads back as the same string, else quoted and escaped.
std::string quote_string(std::string_view text, QuoteStyle style,
                         StringPlace place = StringPlace::Value);
void append_quoted_string(std::string& out, std::string_view text, QuoteStyle style,
                          StringPlace place = StringPlace::Value);

// True when the parser reads the bare word back as this very string in that place.
bool reads_back_as_bare_string(std::string_view text, StringPlace place);

}  // namespace tarvex::formatter
