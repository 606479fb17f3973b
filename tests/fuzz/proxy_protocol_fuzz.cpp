// Feeds arbitrary bytes to the PROXY header parser, as the reader hands it its buffer: the
// bytes received, followed by zero bytes up to the buffer's size.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "modules/http-server/util/proxy_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, tarvex::http_server::proxy_header_buffer_size> buffer{};
    std::copy_n(data, std::min(size, buffer.size()), buffer.begin());
    auto result = tarvex::http_server::parse_proxy_header(buffer);
    if (result && result->has_value()) {
        (void)(*result)->first.port();
    }
    return 0;
}
