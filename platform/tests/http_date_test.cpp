/*
 * Checks parse_http_date and format_http_date against fixed dates, then against each other and the
 * C library. Times are seconds since 1970 in UTC and may be negative; a date that cannot be read
 * gives nullopt.
 */
#include "platform/http_date.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace tarvex::platform {
namespace {

constexpr std::int64_t example = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, ReadsTheThreeForms) {
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), example);
    EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), example);
    EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), example);
    EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    // The two-digit year 94 means 1994 above, while 25 means 2025 here, so no single fixed century
    // satisfies both.
    EXPECT_EQ(parse_http_date("Wednesday, 01-Jan-25 00:00:00 GMT"),
              parse_http_date("Wed, 01 Jan 2025 00:00:00 GMT"));
    // 2000 is a leap year because 400 divides it; 1900 is not, so its 29 February is refused
    // below.
    EXPECT_EQ(parse_http_date("Tue, 29 Feb 2000 12:00:00 GMT"), 951825600);
}

TEST(HttpDate, RefusesMalformedDates) {
    for (std::string_view bad : {
             "",
             " Sun, 06 Nov 1994 08:49:37 GMT",
             "Sun, 06 Nov 1994 08:49:37 GMT ",
             "Sun, 06 Nov 1994 08:49:37 UTC",
             "sun, 06 Nov 1994 08:49:37 GMT",
             "Sun, 6 Nov 1994 08:49:37 GMT",
             "Sun, 06 Nov 94 08:49:37 GMT",
             "Sun, 31 Nov 1994 08:49:37 GMT",
             "Mon, 29 Feb 1900 00:00:00 GMT",
             "Sun, 06 Nov 1994 24:00:00 GMT",
             "Sun, 06 Nov 1994 08:60:00 GMT",
             "Sun, 06 Foo 1994 08:49:37 GMT",
             "Sun Nov 06 08:49:37 1994 GMT",
             "Sunday, 06-Nov-1994 08:49:37 GMT",
             "1994-11-06T08:49:37Z",
         }) {
        EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
    }
}

TEST(HttpDate, FormatsImfFixdateAndAgreesWithTheCLibrary) {
    EXPECT_EQ(format_http_date(example), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(format_http_date(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
    // Runs from 1811 to 2255. The step is 1428 days, 21:33:09, so the weekday, date and time of
    // day all vary between samples.
    for (std::int64_t t = -5000000000; t < 9000000000; t += 123456789) {
        std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        gmtime_r(&tt, &tm);
        char expected[64];
        std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        ASSERT_EQ(format_http_date(t), expected) << t;
        ASSERT_EQ(parse_http_date(expected), t) << expected;
    }
}

}  // namespace
}  // namespace tarvex::platform
