// The name of the trace-id response header comes from configuration files: any text gives a
// lower-case token of the same length or nothing, and a parsed name parses to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/http-traceid/stages/trace_id_stage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = tarvex::http_traceid::parse_header_name(text);
    if (!parsed) {
        return 0;
    }
    if (parsed->size() != text.size() || parsed->empty()) {
        std::abort();
    }
    for (char c : *parsed) {
        if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) <= 0x20 ||
            static_cast<unsigned char>(c) >= 0x7F) {
            std::abort();
        }
    }
    if (tarvex::http_traceid::parse_header_name(*parsed) != parsed) {
        std::abort();
    }
    return 0;
}
