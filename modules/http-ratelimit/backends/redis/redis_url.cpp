/*
 * Turns a Redis or Valkey URL into connection settings, or into an error that says which part was
 * refused. The text is cut from the outside in: scheme, query and fragment, path, user
 * information, then host and port. Each piece is a view into the caller's string, and only the
 * decoded or lowercased results are copied into the settings. Parts that are absent or empty leave
 * the defaults of RedisConnectionInfo in place.
 */
#include "modules/http-ratelimit/backends/redis/redis_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "types/http/hex_digit.hpp"

namespace tarvex::http_ratelimit {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because tolower() is undefined for negative values, which
    // a plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Turns each %XX into one byte, so "p%40ss" becomes "p@ss" (4 * 16 + 0 = 64). A plus sign stays as
// it is. An empty optional means a malformed escape, which differs from an empty string as a valid
// result.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "%4" the index 0 + 2 reaches the size 2, so it
        // is refused before anything is read past the end.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = http::hex_digit_value(text[i + 1]);
        const int low = http::hex_digit_value(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// Accepts only well-formed UTF-8, and the empty string too. The lead byte gives the number n of
// continuation bytes and the top bits of the code point; each continuation byte adds six more. C3
// A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte is at i + n, so a sequence cut off by the end of the text is
        // refused here.
        if (i + n >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses code points written with more bytes than they need, such as C0 AF, which yields
        // 0x2F with n = 1, as well as surrogates and values above the Unicode range.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// The messages are fixed texts, so no piece of the URL, such as the password, ends up in them.
Error fail(const char* message) {
    return Error(message);
}

}  // namespace

// Stops at the first part that is wrong and never returns half-filled settings. Names are not
// resolved and no connection is tried.
Result<RedisConnectionInfo> parse_redis_url(std::string_view url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) {
        return tl::unexpected(fail("Redis URL did not parse"));
    }
    const std::string scheme = lower(url.substr(0, colon));
    if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        return tl::unexpected(fail("Redis URL did not parse"));
    }
    RedisConnectionInfo info;
    if (scheme == "redis+unix" || scheme == "valkey+unix" || scheme == "unix") {
        return tl::unexpected(fail("Unix sockets are not available on this platform."));
    }
    if (scheme == "rediss" || scheme == "valkeys") {
        info.tls = true;
    } else if (scheme != "redis" && scheme != "valkey") {
        return tl::unexpected(fail("URL provided is not a redis URL"));
    }
    std::string_view rest = url.substr(colon + 3);
    std::string_view query;
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (const std::size_t hash = query.find('#'); hash != std::string_view::npos) {
        query = query.substr(0, hash);
    }
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    std::string_view authority = rest;
    std::string_view path;
    // The authority ends at the first slash, so a slash inside a password has to be written as
    // %2F.
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        path = rest.substr(slash + 1);
    }
    // The last @ separates the user information from the host, so a password may contain one
    // unescaped. The first colon below ends the user name, so "u:p:q" means user "u" with password
    // "p:q".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        std::string_view user = userinfo;
        std::optional<std::string_view> password;
        if (const std::size_t c = userinfo.find(':'); c != std::string_view::npos) {
            user = userinfo.substr(0, c);
            password = userinfo.substr(c + 1);
        }
        // Decoding comes after the split, so an escaped colon or @ is part of the name and does
        // not act as a separator.
        auto decoded_user = percent_decode(user);
        if (!decoded_user) {
            return tl::unexpected(fail("Redis URL did not parse"));
        }
        if (!valid_utf8(*decoded_user)) {
            return tl::unexpected(fail("Username is not valid UTF-8 string"));
        }
        // An empty name counts as none: ":secret@host" sets only the password, and the client then
        // logs in without naming a user of its own.
        if (!decoded_user->empty()) {
            info.username = std::move(*decoded_user);
        }
        if (password) {
            auto decoded = percent_decode(*password);
            if (!decoded) {
                return tl::unexpected(fail("Redis URL did not parse"));
            }
            if (!valid_utf8(*decoded)) {
                return tl::unexpected(fail("Password is not valid UTF-8 string"));
            }
            if (!decoded->empty()) {
                info.password = std::move(*decoded);
            }
        }
    }
    std::string_view host = authority;
    std::string_view port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:6380"
    // gives host "::1" and port "6380".
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) {
            return tl::unexpected(fail("Redis URL did not parse"));
        }
        std::string_view after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return tl::unexpected(fail("Redis URL did not parse"));
            }
            port = after.substr(1);
        }
    } else if (const std::size_t c = host.rfind(':'); c != std::string_view::npos) {
        port = host.substr(c + 1);
        host = host.substr(0, c);
        // A second colon means an IPv6 address without brackets, where the port could not be told
        // from the address.
        if (host.find(':') != std::string_view::npos) {
            return tl::unexpected(fail("Redis URL did not parse"));
        }
    }
    if (host.empty()) {
        return tl::unexpected(fail("Missing hostname"));
    }
    // Compared as unsigned so that bytes from 0x80 up pass, while control characters and spaces do
    // not.
    if (!std::all_of(host.begin(), host.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u > 0x20 && u != 0x7f && c != '/' && c != '\\' && c != '@' && c != '%';
        })) {
        return tl::unexpected(fail("Redis URL did not parse"));
    }
    info.host = lower(host);
    if (info.host == "0.0.0.0" || info.host == "::" || info.host == "0:0:0:0:0:0:0:0") {
        return tl::unexpected(fail("Cannot connect to a wildcard address (0.0.0.0 or ::)"));
    }
    // An empty port, as in "host:", keeps the default.
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole text must be a number: "6379x" stops before the end and is refused. So is
        // 70000, which would otherwise be cut down by the cast to 16 bits.
        if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
            return tl::unexpected(fail("Redis URL did not parse"));
        }
        info.port = static_cast<std::uint16_t>(value);
    }
    if (!path.empty()) {
        std::int64_t db = 0;
        auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), db);
        // The signed type lets "-1" parse, so the sign needs its own test. A trailing slash, as in
        // "/0/", is refused as well, since the number must fill the path.
        if (ec != std::errc() || end != path.data() + path.size() || db < 0) {
            return tl::unexpected(fail("Invalid database number"));
        }
        info.database = db;
    }
    while (!query.empty()) {
        std::string_view pair = query;
        if (const std::size_t amp = query.find('&'); amp != std::string_view::npos) {
            pair = query.substr(0, amp);
            query = query.substr(amp + 1);
        } else {
            query = {};
        }
        const std::size_t eq = pair.find('=');
        // Without an equals sign eq is npos and substr() takes the whole pair, so a bare
        // "protocol" is recognised and then refused for its empty value. Other parameters are
        // ignored, and if protocol is repeated the last valid value wins.
        if (pair.substr(0, eq) != "protocol") {
            continue;
        }
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (value == "resp3") {
            info.resp3 = true;
        } else if (value == "resp2") {
            info.resp3 = false;
        } else {
            return tl::unexpected(fail("Invalid protocol version"));
        }
    }
    return info;
}

}  // namespace tarvex::http_ratelimit
