#pragma once

// Character classes and UTF-8 helpers of the configuration language. Internal to the
// lexer and the parser.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvex::tarvexconf::unicode {

// Offset of the first byte that does not start a well-formed UTF-8 sequence (overlong
// forms, surrogates and code points above U+10FFFF are not well formed), or text.size().
std::size_t first_invalid_utf8(std::string_view text) noexcept;

// Decodes the well-formed sequence at `offset`; `length` receives its byte count.
char32_t decode(std::string_view text, std::size_t offset, std::size_t& length) noexcept;

void append_utf8(std::string& out, char32_t c);

// Unicode White_Space.
bool is_whitespace(char32_t c) noexcept;
// Unicode Alphabetic.
bool is_alphabetic(char32_t c) noexcept;
// Alphabetic, or of the general categories Nd, Nl, No.
bool is_alphanumeric(char32_t c) noexcept;

// The text without Unicode whitespace at either end; the text must be valid UTF-8.
std::string_view trim(std::string_view text) noexcept;

// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace tarvex::tarvexconf::unicode
