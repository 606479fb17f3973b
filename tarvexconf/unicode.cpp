/*
 * Checks, decodes, encodes and classifies UTF-8 text one sequence at a time. One strict length
 * test decides what is well formed; the validating scan and the repairing copy both step through
 * text with it. Decoding repeats none of those checks, so text has to pass validation or repair
 * before it is decoded or trimmed. Classification works on decoded code points, with ASCII letters
 * and digits answered directly and the rest left to ICU. No state is kept between calls.
 */
#include "tarvexconf/unicode.hpp"

#include <unicode/uchar.h>

namespace tarvex::tarvexconf::unicode {
namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill formed.
std::size_t sequence_length(std::string_view s, std::size_t i) noexcept {
    // Plain char may be signed, so without this cast a byte such as 0xE2 could compare as negative
    // and miss every range below.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const std::size_t left = s.size() - i;
    if (c < 0x80)
        return 1;
    // Does no bounds check itself; each use first tests `left`, and the short-circuit keeps the
    // read inside the text.
    const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    // C0 and C1 are left out because they could only encode values below 0x80, which take one
    // byte. They, stray continuation bytes and F5 to FF fall through to the final 0.
    if (c >= 0xC2 && c <= 0xDF)
        return left >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(i + 1) || !cont(i + 2))
            return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0)
            return 0;  // overlong
        if (c == 0xED && b(i + 1) >= 0xA0)
            return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3))
            return 0;
        if (c == 0xF0 && b(i + 1) < 0x90)
            return 0;  // overlong
        if (c == 0xF4 && b(i + 1) >= 0x90)
            return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::size_t first_invalid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = sequence_length(text, i);
        if (n == 0)
            return i;
        i += n;
    }
    return text.size();
}

// Picks the length from the lead byte alone and reads that many bytes unchecked, so `i` must be at
// the start of a complete sequence. E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC, length 3.
char32_t decode(std::string_view s, std::size_t i, std::size_t& length) noexcept {
    const auto b = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[k]));
    };
    const char32_t c = b(i);
    if (c < 0x80) {
        length = 1;
        return c;
    }
    if (c < 0xE0) {
        length = 2;
        return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
    if (c < 0xF0) {
        length = 3;
        return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    }
    length = 4;
    return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
           (b(i + 3) & 0x3F);
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_whitespace(char32_t c) noexcept {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_alphabetic(char32_t c) noexcept {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_alphanumeric(char32_t c) noexcept {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    if (is_alphabetic(c))
        return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = 0;
        if (!is_whitespace(decode(text, begin, n)))
            break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Back up over continuation bytes to the lead byte, never past `begin`. With "a" followed
        // by E3 80 80, `start` goes 3, 2, 1, U+3000 is decoded there and `end` becomes 1.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t n = 0;
        if (!is_whitespace(decode(text, start, n)))
            break;
        end = start;
    }
    // A view into the caller's text, valid only as long as that text; all-whitespace input gives
    // an empty view.
    return text.substr(begin, end - begin);
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = sequence_length(text, i);
        if (n == 0) {
            // Skipping a single byte lets a valid character right after a bad one survive. A
            // truncated E2 82 therefore yields two replacements, and the result can be longer than
            // the input.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace tarvex::tarvexconf::unicode
