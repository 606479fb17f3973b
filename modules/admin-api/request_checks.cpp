#include "modules/admin-api/request_checks.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/ip/address.hpp>

namespace tarvex::admin_api {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

struct HostPort {
    std::string_view host;
    std::string_view port;  // empty when the text names none
    bool bracketed = false;
};

// Splits "host[:port]" or "[v6][:port]"; none when the form is broken.
std::optional<HostPort> split_host(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1))))
            return std::nullopt;
        std::string_view port = rest.empty() ? rest : rest.substr(1);
        return HostPort{text.substr(1, close - 1), port, true};
    }
    std::string_view port;
    auto colon = text.find(':');
    if (colon != std::string_view::npos) {
        port = text.substr(colon + 1);
        if (!is_port(port))
            return std::nullopt;
        text = text.substr(0, colon);
    }
    return HostPort{text, port, false};
}

std::optional<boost::asio::ip::address> ip_literal(const HostPort& host) {
    boost::system::error_code ec;
    const std::string text(host.host);
    if (host.bracketed) {
        auto v6 = boost::asio::ip::make_address_v6(text, ec);
        if (ec)
            return std::nullopt;
        return boost::asio::ip::address(v6);
    }
    auto v4 = boost::asio::ip::make_address_v4(text, ec);
    if (ec)
        return std::nullopt;
    return boost::asio::ip::address(v4);
}

// The port a host text names, 80 (plain HTTP's) when it names none.
unsigned port_number(std::string_view port) {
    unsigned value = 0;
    for (char c : port)
        value = value * 10 + static_cast<unsigned>(c - '0');
    return port.empty() ? 80 : value;
}

// Whether two host texts name the same host and port: the name in any case, an absent port
// as 80.
bool same_authority(const HostPort& a, const HostPort& b) {
    return a.bracketed == b.bracketed && iequals(a.host, b.host) &&
           port_number(a.port) == port_number(b.port);
}

}  // namespace

bool authorization_accepted(std::optional<std::string_view> authorization, std::string_view token) {
    if (!authorization || token.empty())
        return false;
    const std::string_view value = *authorization;
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E))
            return false;
    }
    constexpr std::string_view scheme = "Bearer ";
    if (value.size() < scheme.size() || value.substr(0, scheme.size()) != scheme)
        return false;
    const std::string_view presented = value.substr(scheme.size());
    unsigned char want[SHA256_DIGEST_LENGTH];
    unsigned char got[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), want);
    SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), got);
    return CRYPTO_memcmp(want, got, SHA256_DIGEST_LENGTH) == 0;
}

bool host_allowed(std::optional<std::string_view> host) {
    if (!host)
        return true;
    auto parts = split_host(*host);
    if (!parts)
        return false;
    if (ip_literal(*parts))
        return true;
    return !parts->bracketed && iequals(parts->host, "localhost");
}

bool reload_origin_allowed(std::optional<std::string_view> origin,
                           std::optional<std::string_view> sec_fetch_site,
                           std::optional<std::string_view> host) {
    // A page of another origin, even one on this machine (another loopback port), is not the
    // API's own.
    if (sec_fetch_site && !iequals(*sec_fetch_site, "same-origin") &&
        !iequals(*sec_fetch_site, "none"))
        return false;
    if (!origin)
        return true;
    // The API speaks plain HTTP, so no https page is its own.
    std::string_view rest = *origin;
    if (rest.size() > 7 && iequals(rest.substr(0, 7), "http://")) {
        rest.remove_prefix(7);
    } else {
        return false;
    }
    auto parts = split_host(rest);
    if (!parts)
        return false;
    if (host) {
        // A browser names the server it sends to in Host: the page is the API's own only when
        // its origin names the same host and port.
        auto own = split_host(*host);
        return own && host_allowed(host) && same_authority(*parts, *own);
    }
    if (auto ip = ip_literal(*parts))
        return ip->is_loopback();
    return !parts->bracketed && iequals(parts->host, "localhost");
}

}  // namespace tarvex::admin_api
