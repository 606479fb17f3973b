#pragma once

// Field names as configuration writes them: a token (RFC 9110, section 5.1), bounded in size.

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::http {

// Longest field name accepted from configuration.
inline constexpr std::size_t kMaxHeaderNameLength = 1024;

// A character a token may hold (RFC 9110, section 5.6.2).
bool is_token_char(unsigned char c) noexcept;

// True for a non-empty token.
bool is_token(std::string_view text) noexcept;

// None for a valid field name; otherwise the reason, "invalid HTTP header name".
std::optional<std::string_view> header_name_error(std::string_view name) noexcept;

// The name in lower case (field names compare without regard to case).
std::string lower_header_name(std::string_view name);

}  // namespace tarvex::http
