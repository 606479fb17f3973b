/*
 * Writes numbers as decimal text and cleans label values for metrics output. Both trimming and
 * cleaning read the text through decode, which reports one UTF-8 sequence at a time and returns 0
 * where none can be read. Neither treats such bytes as an error: trimming stops at them and
 * cleaning copies them unchanged.
 */
#include "types/observability/metric_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace tarvex::observability {

namespace {

// Length of the UTF-8 sequence at `i` and its code point; 0 for a byte that starts none.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three. A
    // continuation byte such as 0x80 matches no case and gives 0.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 2)
            return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    return n;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

void append_shortest_decimal(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "inf" : "-inf";
        return;
    }
    // The longest finite double in fixed notation takes 327 characters with its sign, so the
    // conversion always fits.
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    out.append(buffer, result.ptr);
}

std::string shortest_decimal(double value) {
    std::string out;
    append_shortest_decimal(out, value);
    return out;
}

std::string_view trim_unicode_space(std::string_view text) {
    char32_t cp = 0;
    while (!text.empty()) {
        std::size_t n = decode(text, 0, cp);
        if (n == 0 || !is_white_space(cp))
            break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        // Step back to the start of the last sequence.
        std::size_t start = text.size() - 1;
        // Goes back over at most three continuation bytes, since no sequence is longer than four.
        while (start > 0 && (static_cast<unsigned char>(text[start]) >> 6) == 2 &&
               text.size() - start < 4)
            --start;
        std::size_t n = decode(text, start, cp);
        // The sequence must end exactly at the end of the text. For a space followed by a stray
        // 0x80, decode finds the space but 0 + 1 is not 2, so trimming stops.
        if (n == 0 || start + n != text.size() || !is_white_space(cp))
            break;
        text.remove_suffix(n);
    }
    return text;
}

std::string clean_metric_text(std::string_view text, std::string_view extra) {
    // Trimming comes first, so white space at the ends disappears while a control character inside
    // is replaced: a tab before "a" and another between "a" and "b" give "a?b".
    text = trim_unicode_space(text);
    std::string out;
    out.reserve(text.size());
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = decode(text, i, cp);
        if (n == 0) {
            out.push_back(text[i++]);
            continue;
        }
        // A replaced character gives one "?" however many bytes it had. Only single-byte
        // characters are compared with extra, so part of a longer sequence never matches.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||
            (n == 1 && extra.find(text[i]) != std::string_view::npos))
            out.push_back('?');
        else
            out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace tarvex::observability
