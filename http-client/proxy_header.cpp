#include "http-client/proxy_header.hpp"

#include <fmt/format.h>

namespace tarvex::http_client {

namespace {

boost::asio::ip::address unmapped(const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

tl::expected<std::string, std::string> build_proxy_header(ProxyHeaderVersion version,
                                                          const ProxyHeaderAddresses& addresses) {
    const auto client = unmapped(addresses.client_ip);
    const auto local = unmapped(addresses.local_ip);
    if (version == ProxyHeaderVersion::V1) {
        const char* protocol = client.is_v6() || local.is_v6() ? "TCP6" : "TCP4";
        return fmt::format("PROXY {} {} {} {} {}\r\n", protocol, client.to_string(),
                           local.to_string(), addresses.client_port, addresses.local_port);
    }
    if (client.is_v4() && local.is_v6())
        return tl::unexpected(std::string("Client IP is not IPv6"));
    if (client.is_v6() && local.is_v4())
        return tl::unexpected(std::string("Local IP is not IPv6"));
    static constexpr char signature[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                         0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    std::string out(signature, sizeof signature);
    out.push_back(0x21);
    if (client.is_v4()) {
        out.push_back(0x11);
        put16(out, 12);
        auto a = client.to_v4().to_bytes();
        auto b = local.to_v4().to_bytes();
        out.append(reinterpret_cast<const char*>(a.data()), a.size());
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
        out.push_back(0x21);
        put16(out, 36);
        auto a = client.to_v6().to_bytes();
        auto b = local.to_v6().to_bytes();
        out.append(reinterpret_cast<const char*>(a.data()), a.size());
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    put16(out, addresses.client_port);
    put16(out, addresses.local_port);
    return out;
}

}  // namespace tarvex::http_client
