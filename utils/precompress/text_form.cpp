/*
 * Steps through a byte string one UTF-8 sequence at a time, to check it or to make it displayable.
 * Both public functions rest on sequence_length: validation stops at the first ill-formed
 * sequence, while the lossy conversion replaces it and carries on.
 */
#include "utils/precompress/text_form.hpp"

#include <cstdint>

namespace tarvex::precompress {

namespace {

// Length of the well-formed sequence at the start of `bytes`, or 0 when it is ill-formed.
// On 0, `invalid_length` receives the length of the maximal ill-formed prefix (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t& invalid_length) noexcept {
    auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // The view must not be empty; both loops below check for that before calling.
    const std::uint8_t lead = at(0);
    invalid_length = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // These bounds apply to the second byte only; later ones range over 0x80 to 0xBF. E0 80 fails
    // because 0x80 is below 0xA0, leaving invalid_length at 1.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // overlong
        if (lead == 0xED)
            high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;  // overlong
        if (lead == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) {
            return 0;
        }
        const std::uint8_t b = at(i);
        const std::uint8_t lo = i == 1 ? low : 0x80;
        const std::uint8_t hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) {
            return 0;
        }
        // For E2 82 followed by 41, the prefix grows to 2 before 41 fails, so lossy_utf8 emits one
        // U+FFFD for both bytes and then reads 41 as A.
        invalid_length = i + 1;
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        std::size_t invalid = 0;
        const std::size_t n = sequence_length(bytes, invalid);
        if (n == 0) {
            return false;
        }
        bytes.remove_prefix(n);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t invalid = 0;
        const std::size_t n = sequence_length(bytes, invalid);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // The length is at least 1, so the loop advances even on a stray byte.
            bytes.remove_prefix(invalid);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

}  // namespace tarvex::precompress
