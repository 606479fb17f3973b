// PEM text comes from certificate, key and CA files the operator names: any bytes must give
// sections or one of the reader's errors, never a crash; what it reads must encode back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/tls/certificates.hpp"
#include "types/tls/pem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto sections = tarvex::tls::read_pem_sections(text);
    if (!sections) {
        const std::string& m = sections.error().message();
        if (m.rfind("missing section end marker: ", 0) != 0 &&
            m.rfind("illegal section start: ", 0) != 0 &&
            m.rfind("base64 decode error: ", 0) != 0) {
            std::abort();
        }
        return 0;
    }
    for (const auto& section : *sections) {
        auto again =
            tarvex::tls::read_pem_sections(tarvex::tls::pem_encode(section.label, section.der));
        if (!again || again->size() != 1 || (*again)[0].der != section.der) {
            std::abort();
        }
    }
    (void)tarvex::tls::certified_key_from_pem(text, text);
    return 0;
}
