// DNS answers as the zone finder, the propagation check and the RFC 2136 client read them: the
// whole message, every record's data (names, TXT strings, SOA) and the TSIG check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "types/dns/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    auto parsed = tarvex::dns::parse_message(message);
    if (parsed) {
        for (const auto* section : {&parsed->answers, &parsed->authority, &parsed->additional}) {
            for (const auto& record : *section) {
                (void)tarvex::dns::read_txt(message, record);
                (void)tarvex::dns::read_soa(message, record);
                (void)tarvex::dns::read_rdata_name(message, record);
            }
        }
    }
    static const tarvex::dns::TsigKey key{std::string("\x03key\x00", 5), "secret",
                                          tarvex::dns::TsigAlgorithm::HmacSha256, 60};
    (void)tarvex::dns::tsig_verify(message, key, "0123456789abcdef0123456789abcdef", 1000);
    return 0;
}
