// Answers of the DNS hosting APIs, read with the bounded JSON reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "modules/dns-providers/api_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tarvex::dns_providers::parse_json_answer(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
