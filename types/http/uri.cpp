#include "types/http/uri.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "types/http/hex_digit.hpp"
#include "types/http/short_copy.hpp"

namespace tarvex::http {

namespace {

constexpr bool is_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Bytes that may appear in a path or query as received. Everything visible is admitted (the
// head checks look for backslashes and canonicalise later) and so are bytes from 0x80 up, which
// some clients send raw.
constexpr bool is_target_byte(unsigned char c) {
    return c > 0x20 && c != 0x7F;
}

// Letters, digits and the punctuation of hosts, ports, user info and IP literals; one look-up
// a byte.
constexpr std::array<bool, 256> authority_bytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] =
            is_alpha(static_cast<unsigned char>(c)) || is_digit(static_cast<unsigned char>(c));
    }
    for (char c : std::string_view("-._~!$&'()*+,;=:@[]%")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

// Target bytes that a parse of the joined target keeps in the path: all but "#".
constexpr std::array<bool, 256> path_bytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = is_target_byte(static_cast<unsigned char>(c)) && c != '#';
    }
    return table;
}();

// Whether all bytes are path bytes: none below 0x21, no 0x7F and no "#". Texts of a word and
// more are looked at sixteen bytes at a time, the last block overlapping the one before (and a
// text shorter than a block read as two overlapping words), with the findings of every block
// gathered and looked at once; one of four to seven bytes is read as two overlapping halves of
// a word, where a borrow may flag a good byte next to a bad one, never miss a bad one. Shorter
// texts go byte by byte.
bool all_path_bytes(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t tops = 0x8080808080808080ull;
    auto word_flags = [](std::uint64_t word) {
        const std::uint64_t low = (word - ones * 0x21) & ~word;
        const std::uint64_t del = (word ^ (ones * 0x7F));
        const std::uint64_t hash = (word ^ (ones * '#'));
        return (low | ((del - ones) & ~del) | ((hash - ones) & ~hash)) & tops;
    };
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n < 4) {
        bool good = true;
        for (std::size_t i = 0; i < n; ++i) {
            good &= path_bytes[static_cast<unsigned char>(p[i])];
        }
        return good;
    }
    if (n < 8) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        return word_flags(first | (static_cast<std::uint64_t>(last) << 32)) == 0;
    }
#if defined(__SSE2__)
    auto bad = [](__m128i x) {
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x20)), x);
        const __m128i del = _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F));
        const __m128i hash = _mm_cmpeq_epi8(x, _mm_set1_epi8('#'));
        return _mm_or_si128(control, _mm_or_si128(del, hash));
    };
    auto block = [](const char* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    if (n < 16) {
        const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8));
        return _mm_movemask_epi8(bad(_mm_unpacklo_epi64(first, last))) == 0;
    }
    __m128i found = bad(block(p + n - 16));
    for (std::size_t at = 0; at + 16 <= n; at += 16) {
        found = _mm_or_si128(found, bad(block(p + at)));
    }
    return _mm_movemask_epi8(found) == 0;
#else
    auto word_at = [](const char* at) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        return word;
    };
    std::uint64_t found = word_flags(word_at(p + n - 8));
    for (std::size_t at = 0; at + 8 <= n; at += 8) {
        found |= word_flags(word_at(p + at));
    }
    return found == 0;
#endif
}

bool is_authority_byte(unsigned char c) {
    return authority_bytes[c];
}

// Whether every byte is an authority byte: one look-up a byte and no branch until the end, as
// an authority is short and nearly always good; four bytes a round, in two independent chains.
bool all_authority_bytes(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    bool even = true;
    bool odd = true;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        even &= authority_bytes[p[i]] & authority_bytes[p[i + 2]];
        odd &= authority_bytes[p[i + 1]] & authority_bytes[p[i + 3]];
    }
    for (; i < n; ++i) {
        even &= authority_bytes[p[i]];
    }
    return even & odd;
}

bool is_scheme_byte(unsigned char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

bool is_scheme(std::string_view text) {
    if (text == "https" || text == "http") {
        return true;  // nearly every request's
    }
    if (text.empty() || !is_alpha(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (char ch : text.substr(1)) {
        if (!is_scheme_byte(static_cast<unsigned char>(ch))) {
            return false;
        }
    }
    return true;
}

// Length of "scheme" in "scheme://" at the start of text, or 0.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !is_alpha(static_cast<unsigned char>(text[0]))) {
        return 0;
    }
    std::size_t i = 1;
    while (i < text.size() && is_scheme_byte(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    if (text.substr(i, 3) != "://") {
        return 0;
    }
    return i;
}

}  // namespace

Uri::Uri() : text_(std::string_view("/")), query_at_(1) {}

Result<Uri> Uri::parse(std::string_view target) {
    if (target.empty()) {
        return make_error("empty request target");
    }
    if (target.size() > max_length) {
        return make_error("request target too long");
    }
    // Bytes up to the fragment must be target bytes; what follows "#" is dropped unread. A
    // target without "#" whose bytes all pass, nearly every one, is seen a word at a time.
    if (!all_path_bytes(target)) {
        for (std::size_t i = 0; i < target.size(); ++i) {
            const auto c = static_cast<unsigned char>(target[i]);
            if (c == '#') {
                target = target.substr(0, i);
                if (target.empty()) {
                    return make_error("request target holds only a fragment");
                }
                break;
            }
            if (!is_target_byte(c)) {
                return make_error("invalid byte in request target");
            }
        }
    }

    Uri uri(target);
    if (target[0] == '/' || target == "*") {
        uri.pq_begin_ = 0;
        uri.find_query();
        return uri;
    }
    if (target[0] == '*') {
        return make_error("invalid request target");
    }

    if (const std::size_t slen = scheme_length(target); slen != 0) {
        const std::size_t auth_begin = slen + 3;
        std::size_t auth_end = auth_begin;
        while (auth_end < target.size() && target[auth_end] != '/' && target[auth_end] != '?') {
            if (!is_authority_byte(static_cast<unsigned char>(target[auth_end]))) {
                return make_error("invalid byte in URI authority");
            }
            ++auth_end;
        }
        if (auth_end == auth_begin) {
            return make_error("absolute URI without authority");
        }
        uri.scheme_len_ = static_cast<std::uint32_t>(slen);
        uri.has_authority_ = true;
        uri.authority_begin_ = static_cast<std::uint32_t>(auth_begin);
        uri.authority_len_ = static_cast<std::uint32_t>(auth_end - auth_begin);
        uri.pq_begin_ = static_cast<std::uint32_t>(auth_end);
        uri.find_query();
        return uri;
    }

    // Authority form: nothing but host and port.
    for (char ch : target) {
        if (!is_authority_byte(static_cast<unsigned char>(ch))) {
            return make_error("invalid request target");
        }
    }
    uri.has_authority_ = true;
    uri.authority_begin_ = 0;
    uri.authority_len_ = static_cast<std::uint32_t>(target.size());
    uri.pq_begin_ = static_cast<std::uint32_t>(target.size());
    uri.query_at_ = uri.pq_begin_;
    return uri;
}

Result<Uri> Uri::from_parts(std::optional<std::string_view> scheme,
                            std::optional<std::string_view> authority,
                            std::string_view path_and_query) {
    if (scheme && !authority) {
        return make_error("URI with a scheme needs an authority");
    }
    if (!path_and_query.empty() && path_and_query[0] != '/' && path_and_query != "*" &&
        path_and_query[0] != '?') {
        return make_error("path must begin with '/'");
    }
    const std::size_t prefix = scheme ? scheme->size() + 3 : 0;
    const std::size_t authority_size = authority ? authority->size() : 0;
    const std::size_t size = prefix + authority_size + path_and_query.size();
    if (size == 0) {
        return make_error("empty request target");
    }
    if (size > max_length) {
        return make_error("request target too long");
    }
    // Each part is checked on its own against what parse() would read back from the joined
    // text: a byte that ends one part early (":", "/", "?", "#") cannot sit inside it.
    if (scheme && !is_scheme(*scheme)) {
        return make_error("invalid URI scheme");
    }
    if (authority) {
        if (authority->empty()) {
            return make_error(scheme ? "absolute URI without authority" : "empty URI authority");
        }
        if (!all_authority_bytes(*authority)) {
            return make_error("invalid byte in URI authority");
        }
        if (!scheme) {
            // The authority form is the authority alone, and "*" would read as the asterisk.
            if (!path_and_query.empty() || (*authority)[0] == '*') {
                return make_error("URI parts do not compose into a valid URI");
            }
        } else if (path_and_query == "*") {
            return make_error("URI parts do not compose into a valid URI");
        }
    } else if (!path_and_query.empty() && path_and_query[0] == '?') {
        return make_error("invalid request target");
    }
    if (path_and_query != "*" && !all_path_bytes(path_and_query)) {
        for (char ch : path_and_query) {
            const auto c = static_cast<unsigned char>(ch);
            if (!path_bytes[c]) {
                // A fragment would be cut off the joined target.
                return make_error(c == '#' ? "URI parts do not compose into a valid URI"
                                           : "invalid byte in request target");
            }
        }
    }
    // The joined text is written in one go: its size is known, and every part is checked.
    Uri uri{detail::UriText(size)};
    char* out = uri.text_.writable();
    // The parts are short: copies of known form, without a call each.
    if (scheme) {
        copy_text(out, scheme->data(), scheme->size());
        std::memcpy(out + scheme->size(), "://", 3);
    }
    if (authority_size > 0) {
        copy_text(out + prefix, authority->data(), authority_size);
    }
    if (!path_and_query.empty()) {
        copy_text(out + prefix + authority_size, path_and_query.data(), path_and_query.size());
    }
    if (scheme) {
        uri.scheme_len_ = static_cast<std::uint32_t>(scheme->size());
    }
    if (authority) {
        uri.has_authority_ = true;
        uri.authority_begin_ = static_cast<std::uint32_t>(prefix);
        uri.authority_len_ = static_cast<std::uint32_t>(authority_size);
    }
    uri.pq_begin_ = static_cast<std::uint32_t>(prefix + authority_size);
    const std::size_t q = path_and_query.find('?');
    uri.query_at_ = static_cast<std::uint32_t>(
        uri.pq_begin_ + (q == std::string_view::npos ? path_and_query.size() : q));
    return uri;
}

void Uri::find_query() noexcept {
    const std::size_t q = std::string_view(text_).find('?', pq_begin_);
    query_at_ = static_cast<std::uint32_t>(q == std::string_view::npos ? text_.size() : q);
}

std::string_view Uri::display(std::string& scratch) const {
    if (scheme_len_ == 0 && !has_authority_) {
        return std::string_view(text_);  // origin form or "*": the text is the display form
    }
    scratch = to_string();
    return scratch;
}

std::string Uri::to_string() const {
    if (scheme_len_ == 0 && !has_authority_) {
        return std::string(std::string_view(text_));
    }
    std::string out;
    out.reserve(text_.size() + 1);
    if (auto s = scheme()) {
        out.append(*s).append("://");
    }
    if (auto a = authority()) {
        out.append(*a);
    }
    if (has_path()) {
        out.append(path());
        if (auto q = query()) {
            out.push_back('?');
            out.append(*q);
        }
    }
    return out;
}

bool is_port_text(std::string_view text) noexcept {
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

bool is_host_and_port(std::string_view authority) noexcept {
    if (authority.empty())
        return true;
    std::string_view rest;
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close < 3 || close - 1 >= INET6_ADDRSTRLEN)
            return false;
        char literal[INET6_ADDRSTRLEN];
        std::memcpy(literal, authority.data() + 1, close - 1);
        literal[close - 1] = '\0';
        in6_addr address{};
        if (::inet_pton(AF_INET6, literal, &address) != 1)
            return false;
        rest = authority.substr(close + 1);
    } else {
        std::size_t end = 0;
        for (; end < authority.size() && authority[end] != ':'; ++end) {
            const char c = authority[end];
            if (c == '@' || c == '[' || c == ']')
                return false;
            if (c == '%' &&
                (end + 2 >= authority.size() || hex_digit_value(authority[end + 1]) < 0 ||
                 hex_digit_value(authority[end + 2]) < 0))
                return false;
        }
        if (end == 0)
            return false;
        rest = authority.substr(end);
    }
    return rest.empty() || (rest.front() == ':' && is_port_text(rest.substr(1)));
}

std::string_view percent_decode_lenient(std::string_view text, std::string& scratch) {
    std::size_t i = text.find('%');
    if (i == std::string_view::npos) {
        return text;
    }
    scratch.clear();
    scratch.reserve(text.size());
    scratch.append(text.substr(0, i));
    while (i < text.size()) {
        const char ch = text[i];
        if (ch == '%' && text.size() - i >= 3) {
            const int hi = http::hex_digit_value(text[i + 1]);
            const int lo = http::hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                scratch.push_back(static_cast<char>((hi << 4) | lo));
                i += 3;
                continue;
            }
        }
        scratch.push_back(ch);
        ++i;
    }
    return scratch;
}

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < len) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[k] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        p += len;
    }
    return true;
}

}  // namespace tarvex::http
