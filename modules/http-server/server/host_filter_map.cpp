#include "modules/http-server/server/host_filter_map.hpp"

#include <cstdint>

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

}  // namespace

std::optional<std::string> normalize_host_name(std::string_view text) {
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

}  // namespace tarvex::http_server
