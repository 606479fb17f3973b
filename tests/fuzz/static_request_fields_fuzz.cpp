// The request fields static files read: Range, the entity-tag lists, HTTP dates and
// Accept-Encoding with the User-Agent rule. Every input must parse or be refused without a
// crash, and the parsed ranges must be sorted and disjoint.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/http-static/util/etag.hpp"
#include "modules/http-static/util/negotiation.hpp"
#include "modules/http-static/util/range.hpp"
#include "platform/http_date.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvex;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::uint64_t last = size == 0 ? 0 : data[0] * 37u;

    auto parsed = http_static::parse_byte_ranges(input, last);
    if (auto* ranges = std::get_if<std::vector<http_static::ByteRange>>(&parsed)) {
        for (std::size_t i = 0; i < ranges->size(); ++i) {
            const auto& r = (*ranges)[i];
            if (r.last < r.first || r.first > last)
                std::abort();
            if (i > 0 && (*ranges)[i - 1].last >= r.first)
                std::abort();
        }
    }
    (void)http_static::match_entity_tag(input, "0123456789abcdef");
    if (auto date = platform::parse_http_date(input)) {
        if (platform::parse_http_date(platform::format_http_date(*date)) != *date)
            std::abort();
    }
    http::HeaderMap headers;
    headers.append("If-None-Match", std::string(input));
    headers.append("If-Modified-Since", std::string(input));
    (void)http_static::evaluate_preconditions({"GET", &headers, "0123456789abcdef", 0});
    (void)http_static::if_range_allows(headers, 0);
    const auto middle = input.size() / 2;
    (void)http_static::negotiate_coding(
        {input.substr(0, middle), input.substr(middle), "text/html", true});
    return 0;
}
