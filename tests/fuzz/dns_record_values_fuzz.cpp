// Record values in presentation form, as a DNS provider receives them: the first byte picks
// the type, the rest is the value. Whatever parses must also write out in both forms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "modules/dns-providers/record_values.hpp"
#include "modules/dns-providers/rfc2136_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const auto type = static_cast<tarvex::dns::DnsRecordType>(data[0] % 10);
    const std::string_view value(reinterpret_cast<const char*>(data + 1), size - 1);
    auto parsed = tarvex::dns_providers::parse_record_value(type, value);
    if (parsed) {
        (void)tarvex::dns_providers::presentation(*parsed, true);
        (void)tarvex::dns_providers::presentation_without_priority(*parsed);
        (void)tarvex::dns_providers::wire_rdata(*parsed);
    }
    return 0;
}
