#include <cstddef>
#include <cstdint>

#include "modules/ocsp-stapler/ocsp_der.hpp"

// The responder's answer as it arrives: the outer structure, the tag walk and the basic
// response decoder must refuse anything malformed without reading past the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvex::ocsp_stapler;
    ByteView bytes(data, size);
    for (std::uint64_t offset = 0; offset < size && offset < 64; ++offset)
        (void)read_tlv(bytes, offset);
    auto outer = decode_ocsp_response(bytes);
    if (outer && outer->has_bytes) {
        auto basic = decode_basic_response(outer->response);
        if (basic)
            (void)verify_with_signer(outer->response, basic->get(), nullptr);
    }
    return 0;
}
