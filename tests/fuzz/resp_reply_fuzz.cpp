// Redis replies come from the network: any bytes give a reply, a request for more, or an
// error, never a read beyond the input; a reply read from a prefix is read the same from the
// whole input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/http-ratelimit/backends/redis/resp.hpp"

using namespace tarvex::http_ratelimit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    resp::Limits limits;
    limits.max_bulk = 1 << 16;
    limits.max_elements = 1 << 12;
    std::string_view rest = input;
    for (int replies = 0; replies < 64 && !rest.empty(); ++replies) {
        auto parsed = resp::parse_reply(rest, limits);
        if (!parsed || !*parsed) {
            break;
        }
        const std::size_t consumed = (*parsed)->consumed;
        if (consumed == 0 || consumed > rest.size()) {
            std::abort();
        }
        auto again = resp::parse_reply(rest.substr(0, consumed), limits);
        if (!again || !*again || (*again)->consumed != consumed) {
            std::abort();
        }
        (void)resp::as_integer((*parsed)->value);
        rest.remove_prefix(consumed);
    }
    return 0;
}
