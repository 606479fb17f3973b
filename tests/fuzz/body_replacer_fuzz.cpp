// The streaming replacer against whole-body replacement: the input chooses the search and
// replacement texts, whether only the first match goes, the chunk borders and the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "modules/http-replace/stages/body_replacer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarvex::http_replace::ReplacePattern;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto take = [&in](std::size_t n) {
        // Clamping lets a short input yield shorter or empty texts instead of reading past its
        // end.
        n = std::min(n, in.size());
        std::string_view out = in.substr(0, n);
        in.remove_prefix(n);
        return out;
    };
    auto byte = [&]() -> unsigned {
        auto b = take(1);
        return b.empty() ? 0u : static_cast<unsigned char>(b[0]);
    };
    // Bits 0-2 give the search length, bits 3-5 the replacement length and bit 6 the once flag:
    // 0x53 means 3 bytes, 2 bytes and first match only.
    const unsigned flags = byte();
    auto pattern = std::make_shared<ReplacePattern>();
    pattern->search = std::string(take(flags & 7));
    pattern->replacement = std::string(take((flags >> 3) & 7));
    pattern->once = (flags & 0x40) != 0;
    const unsigned seed = byte() | 1;
    const std::string body(in);

    tarvex::http_replace::StreamingReplacer replacer(pattern);
    std::string streamed;
    unsigned x = seed;
    for (std::size_t at = 0; at < body.size();) {
        x = x * 1103515245 + 12345;
        // Pieces of 1 to 9 bytes always advance the loop, and a search text of up to 7 bytes may
        // fall within one piece or across several. The sizes depend only on the seed, so a failing
        // input repeats exactly.
        const std::size_t n = 1 + (x >> 16) % 9;
        streamed += replacer.feed(body.substr(at, n));
        at += n;
    }
    // Must follow the last feed, so that output still pending joins the comparison.
    streamed += replacer.flush();
    if (streamed != tarvex::http_replace::replace_whole(body, *pattern))
        std::abort();
    return 0;
}
