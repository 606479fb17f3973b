// The administration listener's request reader over arbitrary bytes, delivered in pieces as
// reads bring them (the first byte chooses their length): the head parser must give the same
// outcome however the input is cut, views only into the input, and a head no larger than the
// limit; the chunked-body skipper must never take more than it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/admin-api/admin_request_parser.hpp"

using namespace tarvex::admin_api;

namespace {

bool inside(std::string_view outer, std::string_view inner) {
    return inner.data() >= outer.data() &&
           inner.data() + inner.size() <= outer.data() + outer.size();
}

void check_views(std::string_view input, const RequestHead& head) {
    for (auto view : {head.method, head.target})
        if (!inside(input, view))
            std::abort();
    for (const auto& field : {head.authorization, head.host, head.origin, head.sec_fetch_site})
        if (field && !inside(input, *field))
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t step = 1 + data[0] % 32;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    RequestHead whole;
    std::size_t scanned = 0;
    const HeadStatus at_once = parse_request_head(input, scanned, whole);
    if (at_once == HeadStatus::done) {
        if (whole.head_size > input.size())
            std::abort();
        check_views(input, whole);
    }

    // The same bytes a piece at a time reach the same outcome.
    RequestHead pieces;
    scanned = 0;
    HeadStatus status = HeadStatus::need_more;
    for (std::size_t n = std::min(step, input.size()); status == HeadStatus::need_more;
         n = std::min(n + step, input.size())) {
        status = parse_request_head(input.substr(0, n), scanned, pieces);
        if (n == input.size())
            break;
    }
    // Cut earlier, a malformed or oversized input may be refused for a fault found sooner.
    if (at_once == HeadStatus::done &&
        (status != HeadStatus::done || pieces.head_size != whole.head_size))
        std::abort();

    if (at_once == HeadStatus::done && whole.chunked) {
        ChunkedSkipper skipper;
        std::string_view body = input.substr(whole.head_size);
        while (!body.empty()) {
            std::size_t used = 0;
            const auto piece = body.substr(0, step);
            const auto result = skipper.skip(piece, used);
            if (used > piece.size())
                std::abort();
            body.remove_prefix(used);
            if (result != ChunkedSkipper::Status::need_more)
                break;
        }
    }
    return 0;
}
