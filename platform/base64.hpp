#pragma once

// Base64 with the standard alphabet (RFC 4648, section 4). Decoding is strict: a text has one
// encoding only, so two different texts never decode to the same bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::platform {

// With `padded`, the last group is filled up with "=" signs to four characters.
std::string encode_base64(std::span<const std::uint8_t> bytes, bool padded);

// A padded text: its length a multiple of four, exactly the "=" signs the last group needs,
// and the unused bits of its last character zero. None for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64_padded(std::string_view text);

// An unpadded text: no "=" at all, a length that is not one more than a multiple of four,
// and the unused bits of its last character zero. None for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64_unpadded(std::string_view text);

}  // namespace tarvex::platform
