// Destinations come from clients (CONNECT authorities, absolute URIs) and deny lists from
// configuration: any text splits into a host and a port without a crash, the host is a part of
// the text, and a deny value that reads covers (and denies) its own address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/http-fproxy/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fp = tarvex::http_fproxy;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    fp::HostPort connect = fp::split_connect_authority(text);
    if (text.find(connect.host) == std::string_view::npos)
        std::abort();
    fp::HostPort uri = fp::split_uri_authority(text);
    if (text.find(uri.host) == std::string_view::npos)
        std::abort();
    if (auto port = fp::parse_port_text(text); port && text.find('-') != std::string_view::npos)
        std::abort();
    if (auto network = fp::parse_deny_value(text)) {
        const unsigned max = network->address.is_v4() ? 32 : 128;
        // An IPv4-mapped CIDR keeps its family, and destinations are matched as IPv4: only
        // the other networks must deny their own address.
        const bool mapped = network->address.is_v6() && network->address.to_v6().is_v4_mapped();
        if (network->prefix > max || !network->covers(network->address) ||
            (!mapped && !fp::is_denied({*network}, network->address)))
            std::abort();
    }
    return 0;
}
