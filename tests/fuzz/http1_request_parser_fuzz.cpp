// Feeds arbitrary bytes to the HTTP/1.x request parser in pieces, as a connection's reads bring
// them: the first byte chooses the pieces' length, and the buffer is made anew between pieces,
// so that nothing the parser keeps may point into an earlier read. Heads and bodies (chunked or
// with a length) are parsed to their end or to the first error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "modules/http-server/server/http1_request_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t step = 1 + data[0] % 64;
    ++data;
    --size;
    tarvex::http_server::RequestParser parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(64 * 1024);
    boost::beast::flat_buffer buffer;
    std::size_t at = 0;
    while (at < size && !parser.is_done()) {
        const std::size_t n = std::min(step, size - at);
        buffer.shrink_to_fit();
        auto space = buffer.prepare(n);
        std::memcpy(space.data(), data + at, n);
        buffer.commit(n);
        at += n;
        if (tarvex::http_server::parse_buffered(buffer, parser, false)) {
            return 0;
        }
        parser.body().clear();
    }
    if (parser.is_header_done()) {
        for (const auto& field : parser.request().headers) {
            (void)field.name.size();
        }
    }
    return 0;
}
