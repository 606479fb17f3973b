// The head of a CGI-style response comes from scripts and back ends: the end of the header
// block must be found the same way however the bytes are split across reads, and any block
// must parse to a head or an "HTTP response error: " text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/http-cgi/util/cgi_response.hpp"

using tarvex::http_cgi::find_header_block_end;
using tarvex::http_cgi::parse_cgi_head;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t split = data[0] % 32;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto whole = find_header_block_end(text, 0);
    // The same scan in reads of `split + 1` bytes, resuming three bytes back each time.
    std::optional<std::size_t> pieces;
    std::size_t filled = 0;
    while (filled < text.size() && !pieces) {
        const std::size_t scan_from = filled >= 3 ? filled - 3 : 0;
        filled = std::min(text.size(), filled + split + 1);
        pieces = find_header_block_end(text.substr(0, filled), scan_from);
    }
    if (whole != pieces)
        std::abort();
    if (whole) {
        if (*whole > text.size())
            std::abort();
        auto head = parse_cgi_head(text.substr(0, *whole));
        if (head) {
            if (head->status < 200 || head->status > 999)
                std::abort();
        } else if (head.error().message().rfind("HTTP response error: ", 0) != 0) {
            std::abort();
        }
    }
    return 0;
}
