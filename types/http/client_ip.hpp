#pragma once

// Client addresses reported by trusted proxies: the settings of the client_ip_from_header
// directive for a request, and the choice of the client address from x-forwarded-for or
// forwarded.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/server_configuration.hpp"
#include "types/http/header_map.hpp"
#include "types/http/ip_address.hpp"

namespace tarvex::http {

struct HttpContext;

enum class ClientIpHeader : std::uint8_t {
    XForwardedFor,  // "x-forwarded-for"
    Forwarded,      // "forwarded"
};

std::string_view client_ip_header_name(ClientIpHeader header) noexcept;

struct ClientIpSettings {
    // Peers inside these networks may report the client address; empty trusts nobody.
    std::vector<IpNetwork> trusted_networks;
    ClientIpHeader header = ClientIpHeader::XForwardedFor;

    // Whether an address lies in a trusted network. An IPv4-mapped IPv6 address counts as its
    // IPv4 address; IPv4 is compared with IPv4 networks only, IPv6 with IPv6 ones.
    bool is_trusted(const boost::asio::ip::address& address) const noexcept;
};

// The client_ip_from_header settings that apply to the request: the last entry of the most
// specific layer that has the directive. None when the feature is off for the request.
std::optional<ClientIpSettings> read_client_ip_settings(const HttpContext& context);
inline std::optional<ClientIpSettings> resolve_client_ip(const HttpContext& context) {
    return read_client_ip_settings(context);
}

// The settings of one client_ip_from_header entry: its first argument (interpolated against the
// request, case ignored) names the header, the trusted_proxy entries of its block list the
// networks. Values that do not read as an address or network are left out.
std::optional<ClientIpSettings> client_ip_settings_from_entry(
    const core::ServerConfigurationDirectiveEntry& entry, const HttpContext& context);

// Splits a forwarded value into its elements at commas outside double-quoted strings; elements
// are trimmed and empty ones dropped.
std::vector<std::string_view> split_forwarded_elements(std::string_view value);

// The for= value of one forwarded element (the first pair that begins with exactly "for="),
// without enclosing quotes and brackets; none when the element has no such pair.
std::optional<std::string_view> forwarded_for_value(std::string_view element) noexcept;

// The client address a trusted peer reports, or none to keep the peer as the client.
//
// Every proxy on the way appends the address it received the request from, so only the right
// end of the list is written by proxies we trust; everything to the left of the first untrusted
// entry is whatever the client chose to send. The entries (of every line of the header, in
// order) are therefore read from the right: trusted ones are passed over, and the first one that
// is not trusted is the client. When every entry is trusted the leftmost one is the client. An
// entry that is not a plain IP address (an obfuscated identifier, an address with a port, an
// element without for=) ends the walk without a result, since nothing beyond it can be trusted.
// The peer itself must be trusted, and every header line must be visible ASCII.
std::optional<boost::asio::ip::address> choose_client_address(const ClientIpSettings& settings,
                                                              const boost::asio::ip::address& peer,
                                                              const HeaderMap& headers);

}  // namespace tarvex::http
