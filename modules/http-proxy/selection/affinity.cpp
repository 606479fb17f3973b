#include "modules/http-proxy/selection/affinity.hpp"

#include <chrono>

#include "modules/http-proxy/selection/balancer.hpp"
#include "types/http/request_variables.hpp"

namespace tarvex::http_proxy::selection {

namespace {

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        if (ok && len > 1) {
            std::uint32_t cp = c & (0x7F >> len);
            for (std::size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
            const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string_view> read_affinity_cookie(std::string_view header,
                                                     std::string_view name) {
    for (char ch : header) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 32 || c > 126) && c != '\t')
            return std::nullopt;
    }
    std::size_t at = 0;
    while (at <= header.size()) {
        std::size_t semi = header.find(';', at);
        std::string_view piece = trim(
            header.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at));
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name && eq + 1 < piece.size())
            return piece.substr(eq + 1);
        if (semi == std::string_view::npos)
            break;
        at = semi + 1;
    }
    return std::nullopt;
}

std::string new_affinity_identifier(std::uint64_t draw) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 0; i < 8; ++i) {
        const auto byte = static_cast<unsigned>((draw >> (8 * i)) & 0xFF);
        out[2 * i] = digits[byte >> 4];
        out[2 * i + 1] = digits[byte & 0xF];
    }
    return out;
}

std::optional<std::string> derive_affinity_key(const AffinitySettings& settings,
                                               const http::HttpContext& context) {
    std::optional<std::string> key;
    if (const auto* cookie = std::get_if<CookieAffinity>(&settings)) {
        if (context.request)
            if (auto header = context.request->headers.find("cookie"))
                if (auto value = read_affinity_cookie(*header, cookie->name))
                    key = std::string(*value);
        if (!key)
            key = new_affinity_identifier(thread_rng()());
    } else if (const auto* header = std::get_if<HeaderAffinity>(&settings)) {
        if (context.request) {
            std::string name = header->name;
            for (char& c : name)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            if (auto value = context.request->headers.find(name))
                key = std::string(*value);
        }
    } else if (std::holds_alternative<IpAffinity>(settings)) {
        if (context.remote_address)
            key = context.remote_address->ip.to_string();
    } else if (const auto* hash = std::get_if<HashAffinity>(&settings)) {
        if (auto value = http::resolve_request_variable(context, hash->variable))
            key = std::string(value->view());
    }
    if (key && key->empty())
        key.reset();
    return key;
}

std::optional<std::string> build_affinity_cookie(const CookieAffinity& s, std::string_view key) {
    std::string text = s.name;
    text += '=';
    text += utf8_lossy(key);
    text += "; Path=";
    text += s.path;
    if (s.ttl) {
        text += "; Max-Age=";
        text += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*s.ttl).count());
    }
    if (s.domain) {
        text += "; Domain=";
        text += *s.domain;
    }
    if (s.secure)
        text += "; Secure";
    if (s.httponly)
        text += "; HttpOnly";
    text += "; SameSite=";
    text += s.samesite == CookieAffinity::SameSite::Strict ? "Strict"
            : s.samesite == CookieAffinity::SameSite::None ? "None"
                                                           : "Lax";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 32 && c != '\t') || c == 127)
            return std::nullopt;
    }
    return text;
}

}  // namespace tarvex::http_proxy::selection
