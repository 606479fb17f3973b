/*
 * Tests the parsing of a Range header value against the last byte position of a file, and the
 * making of multipart boundaries. Parsing ends in one of three ways: a list of ranges in ascending
 * order, a malformed value, or a value that cannot be satisfied.
 */
#include "modules/http-static/util/range.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tarvex::http_static {
namespace {

using Ranges = std::vector<ByteRange>;

TEST(ByteRanges, ParseTable) {
    struct Case {
        std::string value;
        std::uint64_t last_position;
        RangeParse expected;
    };
    // The last position is inclusive: 999 means 1000 bytes, so "-200" becomes 800 to 999. Elements
    // are judged from left to right and the first bad one decides, which is why "2000-3000,abc" is
    // unsatisfiable and not invalid. Overlapping ranges merge, as 0-4 and 2-8 do into 0-8, but 0-4
    // and 5-9 only touch and stay apart.
    const Case cases[] = {
        {"bytes=0-499", 999, Ranges{{0, 499}}},
        {"bytes=500-5000", 999, Ranges{{500, 5000}}},  // clamped by the caller
        {"bytes=-200", 999, Ranges{{800, 999}}},
        {"bytes=-2000", 999, Ranges{{0, 999}}},
        {"BYTES=0-1", 999, Ranges{{0, 1}}},
        {"  bytes= 0 - 1 ", 999, Ranges{{0, 1}}},
        {"bytes=+5-+6", 999, Ranges{{5, 6}}},
        {"bytes = 0-1", 999, RangeInvalid{}},
        {"bytes=", 999, RangeInvalid{}},
        {"bytes", 999, RangeInvalid{}},
        {"items=0-1", 999, RangeInvalid{}},
        {"bytes=1000-", 999, RangeUnsatisfiable{}},
        {"bytes=999-", 999, Ranges{{999, 999}}},
        {"bytes=-0", 999, RangeUnsatisfiable{}},
        {"bytes=5-3", 999, RangeUnsatisfiable{}},
        {"bytes=0-1,abc", 999, RangeInvalid{}},
        {"bytes=0-1,2000-3000", 999, RangeUnsatisfiable{}},
        {"bytes=2000-3000,abc", 999, RangeUnsatisfiable{}},
        {"bytes=0-1,", 999, RangeInvalid{}},
        {"bytes=0-1,,4-5", 999, RangeInvalid{}},
        {"bytes=-", 999, RangeInvalid{}},
        {"bytes=+-1", 999, RangeInvalid{}},
        {"bytes=1-2-3", 999, RangeInvalid{}},
        {"bytes=-1-2", 999, RangeInvalid{}},
        {"bytes=0-18446744073709551615", 999, Ranges{{0, 18446744073709551615ull}}},
        {"bytes=0-18446744073709551616", 999, RangeInvalid{}},
        {"bytes=0-4,2-8,20-29", 999, Ranges{{0, 8}, {20, 29}}},
        {"bytes=0-4,5-9", 999, Ranges{{0, 4}, {5, 9}}},
        {"bytes=20-29,0-4", 999, Ranges{{0, 4}, {20, 29}}},
        {"bytes=0-9,0-4,3-5", 999, Ranges{{0, 9}}},
        {"bytes=0-0", 0, Ranges{{0, 0}}},  // an empty file: the caller answers 416
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_byte_ranges(c.value, c.last_position), c.expected) << c.value;
    }
}

TEST(ByteRanges, BoundariesAreFreshHexOfTwelveBytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto boundary = make_multipart_boundary();
        // Making a boundary can fail, so this must hold before the value is dereferenced.
        ASSERT_TRUE(boundary);
        ASSERT_EQ(boundary->size(), 24u);
        EXPECT_EQ(boundary->find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(*boundary);
    }
    // Twelve random bytes are 96 bits, so a chance repeat among 64 boundaries is negligible and a
    // smaller set points to a repeating source.
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tarvex::http_static
