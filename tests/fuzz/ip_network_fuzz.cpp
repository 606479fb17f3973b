// Address ranges come from configuration (block, allow, trusted_proxy): any text gives a range
// or an error, and a range read back from its text is the same range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/http/ip_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto network = tarvex::http::parse_ip_network(text);
    if (!network) {
        return 0;
    }
    const unsigned max = network->address.is_v4() ? 32 : 128;
    if (network->prefix_length > max || !network->contains(network->address)) {
        std::abort();
    }
    const std::string again =
        tarvex::http::format_ip(network->address) + "/" + std::to_string(network->prefix_length);
    auto reread = tarvex::http::parse_ip_network(again);
    if (!reread || !(*reread == *network)) {
        std::abort();
    }
    return 0;
}
