#pragma once

// The byte classes and scanners that the HTTP/1.1 head readers share: the server's request
// parser and the outbound client's response parser read the same field syntax, chunk lines and
// lists, and must agree on every byte they take.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/beast/http/error.hpp>

#include "types/http/header_map.hpp"
#include "types/http/hex_digit.hpp"

namespace tarvex::http::http1_scan {

// The characters of a token (methods, field names, list elements, chunk extensions).
inline constexpr std::array<bool, 256> token_chars = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 128; ++c) {
        const int letter = c | 0x20;
        t[c] = (c >= '0' && c <= '9') || (letter >= 'a' && letter <= 'z');
    }
    for (char c : std::string_view("!#$%&'*+-.^_`|~"))
        t[static_cast<unsigned char>(c)] = true;
    return t;
}();

inline bool is_token(char c) noexcept {
    return token_chars[static_cast<unsigned char>(c)];
}

// The first byte of [p, last) that no token holds, or `last`.
inline const char* skip_token(const char* p, const char* last) noexcept {
    while (p < last && is_token(*p))
        ++p;
    return p;
}

// A field value's or a reason phrase's bytes: visible ASCII, blanks and obs-text, not the
// controls (CR and LF among them) nor DEL.
inline bool is_text(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 ? u != 0x7f : u == '\t';
}

// The first byte of [p, last) at or below `floor` (HTAB apart when `tab` is taken) or DEL, or
// `last`: sixteen bytes at a time.
template <unsigned char floor, bool tab>
inline const char* skip_above(const char* p, const char* last) noexcept {
    auto stops = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u <= floor && !(tab && u == '\t')) || u == 0x7f;
    };
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi8(static_cast<char>(floor));
    const __m128i htab = _mm_set1_epi8('\t');
    const __m128i del = _mm_set1_epi8(0x7f);
    while (last - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i bad = _mm_cmpeq_epi8(_mm_min_epu8(x, low), x);
        if constexpr (tab)
            bad = _mm_andnot_si128(_mm_cmpeq_epi8(x, htab), bad);
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, del));
        if (const int mask = _mm_movemask_epi8(bad); mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < last && !stops(*p))
        ++p;
    return p;
}

// The first byte of [p, last) that is not text, or `last`.
inline const char* skip_text(const char* p, const char* last) noexcept {
    return skip_above<0x1f, true>(p, last);
}

// The first byte of [p, last) that no request target holds (a blank, a control or DEL), or
// `last`.
inline const char* skip_target(const char* p, const char* last) noexcept {
    return skip_above<0x20, false>(p, last);
}

inline bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

inline bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The end (past "\r\n\r\n") of the head that starts at `first`, looked for from `from`; null
// while it has not come.
inline const char* find_head_end(const char* first, const char* from, const char* last) noexcept {
    while (from < last) {
        const void* lf = std::memchr(from, '\n', static_cast<std::size_t>(last - from));
        if (!lf)
            return nullptr;
        const char* q = static_cast<const char*>(lf);
        if (q - first >= 3 && q[-1] == '\r' && q[-2] == '\n' && q[-3] == '\r')
            return q + 1;
        from = q + 1;
    }
    return nullptr;
}

// Calls f(element) for every element of a comma-separated token list, where empty elements and
// blanks around them are allowed; false when the list holds anything else.
template <typename F>
bool for_each_list_token(std::string_view list, F&& f) {
    const char* p = list.data();
    const char* const end = p + list.size();
    bool need_comma = false;
    for (;;) {
        while (p < end && is_blank(*p))
            ++p;
        if (p == end)
            return true;
        if (*p == ',') {
            need_comma = false;
            ++p;
            continue;
        }
        if (!is_token(*p) || need_comma)
            return false;
        const char* start = p;
        while (p < end && is_token(*p))
            ++p;
        f(std::string_view(start, static_cast<std::size_t>(p - start)));
        need_comma = true;
    }
}

// A decimal count of up to 2^64 - 1.
inline bool parse_decimal(std::string_view text, std::uint64_t& out) noexcept {
    if (text.empty())
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (!is_digit(c))
            return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

// What reading a field value found.
enum class ValueRead : std::uint8_t {
    Done,
    MoreText,     // the bytes end within a line's text
    MoreLineEnd,  // the bytes end within a line's CRLF, or before the byte after it
    BadValue,
    BadLineEnding,
    TooLong,  // folded lines make a value longer than allowed, or too many lines fold
};

// Reads field-value OWS CRLF from p (past the colon), with the obs-fold lines that follow: each
// piece trimmed, the pieces that are not empty joined by one blank in `folded`. On Done, `value`
// is the value (in the bytes or in `folded`) and p is past the line's end.
inline ValueRead read_field_value(const char*& p, const char* last, std::string& folded,
                                  std::size_t max_folded, unsigned max_folds,
                                  std::string_view& value) {
    bool folding = false;
    unsigned folds = 0;
    for (;;) {
        while (p < last && is_blank(*p))
            ++p;
        const char* const start = p;
        p = skip_text(p, last);
        if (p == last)
            return ValueRead::MoreText;
        if (*p != '\r')
            return ValueRead::BadValue;
        if (last - p < 3)
            return ValueRead::MoreLineEnd;  // the byte after the line's end tells whether it folds
        if (p[1] != '\n')
            return ValueRead::BadLineEnding;
        const char* trimmed = p;
        while (trimmed > start && is_blank(trimmed[-1]))
            --trimmed;
        const std::string_view piece(start, static_cast<std::size_t>(trimmed - start));
        p += 2;
        const bool fold = is_blank(*p);
        if (!folding && !fold) {
            value = piece;
            return ValueRead::Done;
        }
        if (!folding) {
            folding = true;
            folded.clear();
        }
        if (!piece.empty()) {
            if (folded.size() + piece.size() + (folded.empty() ? 0 : 1) > max_folded)
                return ValueRead::TooLong;
            if (!folded.empty())
                folded.push_back(' ');
            folded.append(piece);
        }
        if (!fold) {
            value = folded;
            return ValueRead::Done;
        }
        if (++folds > max_folds)
            return ValueRead::TooLong;
    }
}

// The fields whose values frame a message or describe the connection.
enum class Known : std::uint8_t {
    Other,
    Connection,
    ProxyConnection,
    KeepAlive,
    ContentLength,
    TransferEncoding,
    Upgrade
};

// Which of them a name is, in any case: told by its length first, as every field of a head comes
// by here.
inline Known known_field(std::string_view name) noexcept {
    switch (name.size()) {
        case 7:
            return http::iequals(name, "upgrade") ? Known::Upgrade : Known::Other;
        case 10:
            return http::iequals(name, "connection")   ? Known::Connection
                   : http::iequals(name, "keep-alive") ? Known::KeepAlive
                                                       : Known::Other;
        case 14:
            return http::iequals(name, "content-length") ? Known::ContentLength : Known::Other;
        case 16:
            return http::iequals(name, "proxy-connection") ? Known::ProxyConnection : Known::Other;
        case 17:
            return http::iequals(name, "transfer-encoding") ? Known::TransferEncoding
                                                            : Known::Other;
        default:
            return Known::Other;
    }
}

// The options a Connection (or Proxy-Connection) value names that tell whether the connection
// stays; false when the value is no list of tokens.
struct ConnectionOptions {
    bool close = false;
    bool keep_alive = false;
};

inline bool read_connection_options(std::string_view value, ConnectionOptions& options) {
    return for_each_list_token(value, [&](std::string_view token) {
        if (token.size() == 5 && http::iequals(token, "close"))
            options.close = true;
        else if (token.size() == 10 && http::iequals(token, "keep-alive"))
            options.keep_alive = true;
    });
}

// The fault a value's read ended in (not Done, nor one of the two that wait for more), as the
// HTTP error the readers report.
inline boost::beast::http::error value_fault(ValueRead read) noexcept {
    using error = boost::beast::http::error;
    return read == ValueRead::BadValue        ? error::bad_value
           : read == ValueRead::BadLineEnding ? error::bad_line_ending
                                              : error::header_limit;
}

// What reading a Content-Length value found.
enum class LengthRead : std::uint8_t { Ok, Bad, Differs };

// A Content-Length value: a length, or a list of one length said again, which must agree with
// the one `length` holds already (from an earlier line).
inline LengthRead read_content_length(std::string_view value,
                                      std::optional<std::uint64_t>& length) {
    std::size_t elements =
        1 + static_cast<std::size_t>(std::count(value.begin(), value.end(), ','));
    bool bad = false;
    bool differ = false;
    const bool listed = for_each_list_token(value, [&](std::string_view token) {
        std::uint64_t v = 0;
        if (!parse_decimal(token, v)) {
            bad = true;
            return;
        }
        --elements;
        if (length && *length != v)
            differ = true;
        length = v;
    });
    if (!listed || bad || elements != 0 || !length)
        return LengthRead::Bad;
    return differ ? LengthRead::Differs : LengthRead::Ok;
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ), all of
// [p, last).
inline bool valid_chunk_extensions(const char* p, const char* last) noexcept {
    auto skip_blanks = [&] {
        const char* from = p;
        while (p < last && is_blank(*p))
            ++p;
        return p != from;
    };
    auto token = [&] {
        const char* from = p;
        while (p < last && is_token(*p))
            ++p;
        return p != from;
    };
    for (;;) {
        // Blanks come only before an extension.
        if (skip_blanks() && p == last)
            return false;
        if (p == last)
            return true;
        if (*p != ';')
            return false;
        ++p;
        skip_blanks();
        if (!token())
            return false;
        const bool blanks = skip_blanks();
        if (p == last)
            return !blanks;
        if (*p == ';')
            continue;
        if (*p != '=')
            return false;
        ++p;
        skip_blanks();
        if (p < last && *p == '"') {
            ++p;
            for (;;) {
                if (p == last)
                    return false;
                const char c = *p++;
                if (c == '"')
                    break;
                if (c == '\\') {
                    if (p == last || !is_text(*p))
                        return false;
                    ++p;
                } else if (!is_text(c)) {
                    return false;
                }
            }
        } else if (!token()) {
            return false;
        }
    }
}

// Appends to `body` what [p, last) holds of the `left` bytes still to come of a body with a
// length, or of a chunk; true when no byte is left to come.
inline bool take_counted(const char*& p, const char* last, std::uint64_t& left, std::string& body) {
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::size_t>(last - p)));
    body.append(p, take);
    p += take;
    left -= take;
    return left == 0;
}

// What reading the CRLF after a chunk's data found: on Ok, p is past it.
enum class CrlfRead : std::uint8_t { Ok, More, Bad };

inline CrlfRead read_chunk_data_end(const char*& p, const char* last) noexcept {
    if (last - p < 2)
        return p < last && *p != '\r' ? CrlfRead::Bad : CrlfRead::More;
    if (p[0] != '\r' || p[1] != '\n')
        return CrlfRead::Bad;
    p += 2;
    return CrlfRead::Ok;
}

// What reading a chunk-size line found.
enum class ChunkLineRead : std::uint8_t { Ok, BadChunk, BadExtension };

// chunk-size [ chunk-ext ] CRLF, the line from p to its line feed `lf`.
inline ChunkLineRead read_chunk_line(const char* p, const char* lf, std::uint64_t& size) noexcept {
    if (lf == p || lf[-1] != '\r')
        return ChunkLineRead::BadChunk;
    const char* q = p;
    std::uint64_t v = 0;
    for (int d; q < lf && (d = hex_digit_value(*q)) >= 0; ++q) {
        if (v > (UINT64_MAX >> 4))
            return ChunkLineRead::BadChunk;
        v = v * 16 + static_cast<std::uint64_t>(d);
    }
    if (q == p)
        return ChunkLineRead::BadChunk;
    if (!valid_chunk_extensions(q, lf - 1))
        return ChunkLineRead::BadExtension;
    size = v;
    return ChunkLineRead::Ok;
}

}  // namespace tarvex::http::http1_scan
