#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "modules/http-fproxy/proxy.hpp"

namespace tarvex::http_fproxy {

namespace ip = boost::asio::ip;
using core::ServerConfigurationDirectiveEntry;

namespace {

ip::address canonical(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

std::optional<ip::address> parse_address(std::string_view text) {
    boost::system::error_code ec;
    auto address = ip::make_address(std::string(text), ec);
    if (ec)
        return std::nullopt;
    return address;
}

}  // namespace

bool IpNetwork::covers(const ip::address& candidate) const {
    if (candidate.is_v4() != address.is_v4())
        return false;
    auto compare = [&](const unsigned char* a, const unsigned char* b, unsigned bits) {
        unsigned full = bits / 8;
        for (unsigned i = 0; i < full; ++i)
            if (a[i] != b[i])
                return false;
        if (bits % 8 == 0)
            return true;
        const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - bits % 8));
        return (a[full] & mask) == (b[full] & mask);
    };
    if (address.is_v4()) {
        auto a = address.to_v4().to_bytes();
        auto b = candidate.to_v4().to_bytes();
        return compare(a.data(), b.data(), prefix);
    }
    auto a = address.to_v6().to_bytes();
    auto b = candidate.to_v6().to_bytes();
    return compare(a.data(), b.data(), prefix);
}

std::optional<IpNetwork> parse_deny_value(std::string_view text) {
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        auto address = parse_address(text.substr(0, slash));
        std::string_view bits = text.substr(slash + 1);
        unsigned prefix = 0;
        if (!address || bits.empty() || bits.size() > 3)
            return std::nullopt;
        auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
        if (ec != std::errc() || end != bits.data() + bits.size())
            return std::nullopt;
        if (prefix > (address->is_v4() ? 32u : 128u))
            return std::nullopt;
        // An IPv6 address with an interface name is no network.
        if (address->is_v6() && address->to_v6().scope_id() != 0)
            return std::nullopt;
        return IpNetwork{*address, prefix};
    }
    auto address = parse_address(text);
    if (!address || (address->is_v6() && address->to_v6().scope_id() != 0))
        return std::nullopt;
    if (address->is_v4())
        return IpNetwork{*address, 32};
    if (address->to_v6().is_v4_mapped())
        return IpNetwork{canonical(*address), 32};
    return IpNetwork{*address, 128};
}

const std::vector<std::string_view>& default_deny_list() {
    // The unspecified, loopback, private, link-local, shared, documentation and unique-local
    // ranges and the cloud metadata address; then the IPv6 link-local and the whole
    // unique-local range, the NAT64 and 6to4 prefixes (which embed internal IPv4 addresses),
    // and the multicast and reserved ranges.
    static const std::vector<std::string_view> list = {"0.0.0.0/8",       "::/128",
                                                       "127.0.0.0/8",     "::1/128",
                                                       "10.0.0.0/8",      "172.16.0.0/12",
                                                       "192.168.0.0/16",  "169.254.0.0/16",
                                                       "100.64.0.0/10",   "192.0.2.0/24",
                                                       "198.51.100.0/24", "203.0.113.0/24",
                                                       "fd00::/8",        "169.254.169.254/32",
                                                       "fe80::/10",       "fc00::/7",
                                                       "64:ff9b::/96",    "2002::/16",
                                                       "224.0.0.0/4",     "240.0.0.0/4",
                                                       "ff00::/8"};
    return list;
}

// The IPv4 address that an IPv4-compatible (::a.b.c.d) or IPv4-translated (::ffff:0:a.b.c.d)
// IPv6 address carries. Both can still reach that IPv4 host (automatic tunnels, stateless
// translators), so a network denied for it is denied in these spellings too.
std::optional<ip::address_v4> embedded_v4(const ip::address& address) {
    if (!address.is_v6())
        return std::nullopt;
    const auto b = address.to_v6().to_bytes();
    for (std::size_t i = 0; i < 8; ++i)
        if (b[i] != 0)
            return std::nullopt;
    const bool compatible = b[8] == 0 && b[9] == 0 && b[10] == 0 && b[11] == 0;
    const bool translated = b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0;
    if (!compatible && !translated)
        return std::nullopt;
    return ip::address_v4(ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]});
}

bool is_denied(const std::vector<IpNetwork>& deny, const ip::address& address) {
    const ip::address c = canonical(address);
    const std::optional<ip::address_v4> inner = embedded_v4(c);
    for (const IpNetwork& network : deny)
        if (network.covers(c) || (inner && network.covers(ip::address(*inner))))
            return true;
    return false;
}

SettingsOutcome read_forward_proxy_settings(const core::LayeredConfiguration& configuration) {
    return read_forward_proxy_settings(
        core::collect_directive_entries(configuration, "forward_proxy"));
}

SettingsOutcome read_forward_proxy_settings(
    const std::vector<const ServerConfigurationDirectiveEntry*>& entries) {
    if (entries.empty())
        return Disabled{};
    const ServerConfigurationDirectiveEntry& first = *entries.front();
    if (!first.args.empty()) {
        if (const bool* on = first.args.front().as_boolean(); on && !*on)
            return Disabled{};
    }
    // Settings are read for every request: the built-in list is parsed once.
    static const std::vector<IpNetwork> default_networks = [] {
        std::vector<IpNetwork> out;
        for (std::string_view text : default_deny_list())
            if (auto network = parse_deny_value(text))
                out.push_back(*network);
        return out;
    }();
    ForwardProxySettings settings;
    settings.deny_ips = default_networks;
    if (!first.children)
        return settings;
    const core::ServerConfigurationBlock& block = *first.children;
    if (const auto* deny = block.find("deny_ips")) {
        settings.deny_ips.clear();
        for (const auto& entry : *deny)
            for (const auto& value : entry.args)
                if (const std::string* text = value.as_string())
                    if (auto network = parse_deny_value(*text))
                        settings.deny_ips.push_back(*network);
    }
    bool ports_given = false;
    if (const auto* ports = block.find("allow_ports")) {
        ports_given = true;
        for (const auto& entry : *ports)
            for (const auto& value : entry.args)
                if (const std::int64_t* n = value.as_number(); n && *n >= 1 && *n <= 65535)
                    settings.allow_ports.push_back(static_cast<std::uint16_t>(*n));
    }
    if (const auto* domains = block.find("allow_domains")) {
        for (const auto& entry : *domains)
            for (const auto& value : entry.args) {
                const std::string* text = value.as_string();
                if (!text)
                    continue;
                if (*text == "*")
                    settings.allow_domains.push_back({"", true});
                else if (text->starts_with('*'))
                    settings.allow_domains.push_back({text->substr(1), text->starts_with("*.")});
                else
                    settings.allow_domains.push_back({*text, false});
            }
    }
    if (const auto* connect = block.find("connect_method"); connect && !connect->empty()) {
        const auto& entry = connect->front();
        if (!entry.args.empty())
            if (const bool* on = entry.args.front().as_boolean())
                settings.connect_method = *on;
    }
    if (const auto* version = block.find("http_version"); version && !version->empty()) {
        const auto& entry = version->front();
        if (!entry.args.empty())
            if (const std::string* text = entry.args.front().as_string()) {
                if (*text == "1.0")
                    settings.http_version = HttpVersionChoice::Http10;
                else if (*text == "1.1")
                    settings.http_version = HttpVersionChoice::Http11;
                else
                    return ConfigError{"Invalid `http_version`: " + *text +
                                       ". Expected 1.0 or 1.1"};
            }
    }
    if (!ports_given)
        settings.allow_ports = {80, 443};
    return settings;
}

bool port_allowed(const ForwardProxySettings& settings, std::uint16_t port) {
    for (std::uint16_t p : settings.allow_ports)
        if (p == port)
            return true;
    return false;
}

bool domain_allowed(const ForwardProxySettings& settings, std::string_view host) {
    for (const DomainRule& rule : settings.allow_domains) {
        if (rule.wildcard ? host.ends_with(rule.pattern) : host == rule.pattern)
            return true;
    }
    return false;
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

HostPort split_connect_authority(std::string_view authority) {
    HostPort out;
    if (authority.starts_with('[')) {
        if (auto close = authority.find(']'); close != std::string_view::npos) {
            out.host = std::string(authority.substr(1, close - 1));
            std::string_view rest = authority.substr(close + 1);
            if (rest.starts_with(':'))
                out.port = parse_port_text(rest.substr(1)).value_or(443);
            return out;
        }
    }
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        out.host = std::string(authority.substr(0, colon));
        out.port = parse_port_text(authority.substr(colon + 1)).value_or(443);
        return out;
    }
    out.host = std::string(authority);
    return out;
}

HostPort split_uri_authority(std::string_view authority) {
    HostPort out;
    out.port = 80;
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close != std::string_view::npos) {
            host = authority.substr(0, close + 1);
            std::string_view rest = authority.substr(close + 1);
            if (rest.starts_with(':'))
                port = rest.substr(1);
            // Text after the literal that is no ":port" ("[::1]x:8080") names no port we could
            // use: the request must not go to port 80 instead.
            else if (!rest.empty())
                out.bad_port = true;
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    out.host = std::string(host);
    if (!port.empty()) {
        if (auto p = parse_port_text(port))
            out.port = *p;
        else
            out.bad_port = true;
    }
    return out;
}

}  // namespace tarvex::http_fproxy
