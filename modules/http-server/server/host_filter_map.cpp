#include "modules/http-server/server/host_filter_map.hpp"

#include <cstdint>
#include <cstring>

namespace tarvex::http_server {

boost::asio::ip::address fold_address(const boost::asio::ip::address& address) noexcept {
    if (address.is_v6()) {
        auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) {
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
        }
    }
    return address;
}

namespace {

// Length of the Unicode White_Space character at the start (or end) of `s`, 0 for none.
std::size_t leading_space(std::string_view s) {
    if (s.empty())
        return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c > ' ' && c < 0x80)
        return 0;
    if (c == ' ' || (c >= 0x09 && c <= 0x0d))
        return 1;
    if (s.size() >= 2 && c == 0xc2 &&
        (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0))
        return 2;
    if (s.size() >= 3) {
        unsigned char c1 = static_cast<unsigned char>(s[1]);
        unsigned char c2 = static_cast<unsigned char>(s[2]);
        if (c == 0xe1 && c1 == 0x9a && c2 == 0x80)
            return 3;  // U+1680
        if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf))
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f)
            return 3;  // U+205F
        if (c == 0xe3 && c1 == 0x80 && c2 == 0x80)
            return 3;  // U+3000
    }
    return 0;
}

std::size_t trailing_space(std::string_view s) {
    if (s.empty())
        return 0;
    // A visible ASCII byte ends no space character.
    if (const auto last = static_cast<unsigned char>(s.back()); last > ' ' && last < 0x80)
        return 0;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::string_view tail = s.substr(s.size() - n);
        // Only a complete character counts: its first byte is not a continuation byte.
        if (n > 1 && (static_cast<unsigned char>(tail[0]) & 0xc0) == 0x80)
            continue;
        if (leading_space(tail) == n)
            return n;
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = leading_space(s))
        s.remove_prefix(n);
    while (std::size_t n = trailing_space(s))
        s.remove_suffix(n);
    return s;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_visible_ascii(char c) {
    return static_cast<unsigned char>(c - 0x21) < 0x5e;
}

// The common value, "name" or "name:port" between visible ASCII bytes, in one pass. False
// when the text needs the general rules below.
bool normalize_plain_host(std::string_view s, std::optional<std::string>& out) {
    if (s.empty() || !is_visible_ascii(s.front()) || !is_visible_ascii(s.back()) ||
        s.front() == '[') {
        return false;
    }
    std::string_view name = s;
    if (const void* hit = std::memchr(s.data(), ':', s.size())) {
        const auto colon = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
        // A second colon is no digit either: an IPv6 literal without brackets.
        for (std::size_t i = colon + 1; i < s.size(); ++i) {
            if (static_cast<unsigned char>(s[i] - '0') > 9) {
                return false;
            }
        }
        name = s.substr(0, colon);
        if (!name.empty() && !is_visible_ascii(name.back())) {
            return false;  // blanks before the port
        }
    }
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty()) {
        out.reset();
        return true;
    }
    bool upper = false;
    for (char c : name)
        upper |= static_cast<unsigned char>(c - 'A') < 26;
    if (upper) {
        out = lower_ascii(name);
    } else {
        out.emplace(name);
    }
    return true;
}

std::optional<std::string> normalize_host_name_uncached(std::string_view text) {
    if (std::optional<std::string> plain; normalize_plain_host(text, plain))
        return plain;
    std::string_view s = trim(text);
    if (s.empty())
        return std::nullopt;
    if (s.front() == '[') {
        std::size_t close = s.find(']', 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        return lower_ascii(s.substr(1, close - 1));
    }
    std::size_t colon = s.rfind(':');
    if (colon != std::string_view::npos && s.find(':') == colon) {
        bool digits = true;
        for (char c : s.substr(colon + 1)) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
        }
        if (digits)
            s = s.substr(0, colon);
    }
    s = trim(s);
    while (!s.empty() && s.back() == '.')
        s.remove_suffix(1);
    if (s.empty())
        return std::nullopt;
    return lower_ascii(s);
}

}  // namespace

std::optional<std::string> normalize_host_name(std::string_view text) {
    // The requests of a connection name the same host again and again, so each thread keeps
    // its last answer. Only texts of up to a DNS name's length are kept.
    struct Last {
        bool valid = false;
        std::string text;
        std::optional<std::string> name;
    };
    thread_local Last last;
    if (last.valid && std::string_view(last.text) == text) {
        return last.name;
    }
    std::optional<std::string> name = normalize_host_name_uncached(text);
    if (text.size() <= 255) {
        last.text.assign(text);
        last.name = name;
        last.valid = true;
    }
    return name;
}

}  // namespace tarvex::http_server
