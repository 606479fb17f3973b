/*
 * Turns text, numbers and whole objects into compact JSON. Strings go through write_json_string,
 * which fills a buffer its caller has sized for the worst case; append_json_string supplies such a
 * buffer inside a std::string. JsonObjectBuilder collects members in call order and settles
 * sorting, duplicates and commas only when append_to runs.
 */
#include "modules/logformat-json/json_writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "types/observability/log_formatter.hpp"

namespace tarvex::logformat_json {

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte announces the length: 0xC3 is 110xxxxx, so 2. ASCII and continuation bytes
    // such as 0x80 give 0.
    std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    // The bit pattern alone is not enough: ED A0 80 looks like three bytes of one character but
    // encodes a surrogate, so it is refused here.
    return observability::is_valid_utf8(s.substr(i, n)) ? n : 0;
}

// Whether none of the eight bytes at `p` needs an escape or is outside ASCII: no byte below
// 0x20, none with the high bit, no quote and no backslash.
bool plain_word(const char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    // A zero byte minus 1 becomes 0xFF and sets its high bit. A borrow can mark a neighbour
    // wrongly, but only next to a byte that was truly zero, so the yes-or-no answer for the word
    // stays right.
    auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // The same trick with 0x20: 0x1F - 0x20 gives 0xFF and is marked, while 0x20 gives 0 and is
    // not. Bytes from 0x80 up are masked out by ~x and caught by x & highs instead.
    const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    return ((x & highs) | below_space | has_zero(x ^ (ones * '"')) |
            has_zero(x ^ (ones * '\\'))) == 0;
}

// Printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> plain_byte = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c)
        table[c] = c != '"' && c != '\\';
    return table;
}();

void append_scalar(std::string& out, const JsonScalar& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, JsonNull>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                // Without its own branch a bool would reach std::to_string and come out as 1 or 0.
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                append_json_float(out, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                append_json_string(out, v);
            } else {
                out += std::to_string(v);
            }
        },
        value);
}

}  // namespace

char* write_json_string(char* out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    auto put = [&](std::string_view bytes) {
        std::memcpy(out, bytes.data(), bytes.size());
        out += bytes.size();
    };
    *out++ = '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // A run of printable ASCII that needs no escape goes out in one copy; the run is found
        // eight bytes at a time.
        std::size_t plain = i;
        while (plain + 8 <= text.size() && plain_word(text.data() + plain))
            plain += 8;
        // Finishes the run byte by byte, both for a tail shorter than eight bytes and for the
        // plain bytes ahead of a special one within a word.
        while (plain < text.size() && plain_byte[static_cast<unsigned char>(text[plain])])
            ++plain;
        if (plain > i) {
            put(text.substr(i, plain - i));
            i = plain;
            continue;
        }
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t n = utf8_sequence(text, i);
            if (n == 0) {
                // Only one byte is skipped, so decoding resumes at the very next one and a valid
                // character after a stray byte survives.
                put("\xEF\xBF\xBD");
                ++i;
            } else {
                put(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                put("\\\"");
                break;
            case '\\':
                put("\\\\");
                break;
            case '\b':
                put("\\b");
                break;
            case '\f':
                put("\\f");
                break;
            case '\n':
                put("\\n");
                break;
            case '\r':
                put("\\r");
                break;
            case '\t':
                put("\\t");
                break;
            default:
                if (c < 0x20) {
                    put("\\u00");
                    *out++ = hex[c >> 4];
                    *out++ = hex[c & 0xF];
                } else {
                    *out++ = static_cast<char>(c);
                }
        }
        ++i;
    }
    *out++ = '"';
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    // Grows to the worst case, then trims to what was written: for an `a` and a newline, 14 bytes
    // are made available and 5 are kept.
    out.resize(start + json_string_bound(text.size()));
    char* end = write_json_string(out.data() + start, text);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

void append_json_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    out += observability::shortest_float_text(value);
}

void JsonObjectBuilder::set(std::string key, JsonScalar value) {
    members_.push_back({std::move(key), std::move(value), members_.size()});
}

void JsonObjectBuilder::set_raw(std::string key, std::string json) {
    // A std::string matches the raw alternative of the variant exactly, so it is not wrapped in a
    // JsonScalar. append_to relies on this to copy it unescaped, hence `json` must already be
    // well-formed.
    members_.push_back({std::move(key), std::move(json), members_.size()});
}

void JsonObjectBuilder::append_to(std::string& out) {
    // Key order; among equal keys the one set last comes first and is the one kept.
    std::sort(members_.begin(), members_.end(), [](const Member& a, const Member& b) {
        if (a.key != b.key)
            return a.key < b.key;
        // std::sort is not stable, so the insertion number decides between equal keys: with a=1
        // then a=2, a=2 sorts first and a=1 is skipped below.
        return a.order > b.order;
    });
    out += '{';
    const std::string* previous = nullptr;
    for (const Member& m : members_) {
        if (previous != nullptr && *previous == m.key)
            continue;
        if (previous != nullptr)
            out += ',';
        previous = &m.key;
        append_json_string(out, m.key);
        out += ':';
        if (const auto* scalar = std::get_if<JsonScalar>(&m.value))
            append_scalar(out, *scalar);
        else
            out += std::get<std::string>(m.value);
    }
    out += '}';
}

std::string JsonObjectBuilder::finish() {
    std::string out;
    out.reserve(64 * members_.size() + 2);
    append_to(out);
    return out;
}

}  // namespace tarvex::logformat_json
