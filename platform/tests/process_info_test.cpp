/*
 * Checks RFC 3339 formatting on fixed times, then the memory and processor figures: the parser on
 * fixed text, and the live calls only by bounds, since their values differ from run to run.
 */
#include "platform/process_info.hpp"

#include <gtest/gtest.h>

#include "platform/rfc3339_time.hpp"

namespace tarvex::platform {
namespace {

TEST(Rfc3339, FractionForms) {
    using namespace std::chrono;
    const auto base = sys_days{2024y / 2 / 29} + 13h + 5min + 9s;
    struct Case {
        system_clock::duration offset;
        const char* text;
    };
    // The fraction has 0, 3, 6 or 9 digits, the fewest groups of three that lose nothing: 120500
    // microseconds give .120500, not .1205.
    const Case cases[] = {
        {nanoseconds(0), "2024-02-29T13:05:09+00:00"},
        {milliseconds(120), "2024-02-29T13:05:09.120+00:00"},
        {microseconds(120500), "2024-02-29T13:05:09.120500+00:00"},
        {nanoseconds(1), "2024-02-29T13:05:09.000000001+00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_rfc3339(time_point_cast<system_clock::duration>(base) + c.offset), c.text);
    EXPECT_EQ(format_rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(format_rfc3339(system_clock::time_point{} - seconds(1)), "1969-12-31T23:59:59+00:00");
}

TEST(ProcessInfo, StatmAndLiveFigures) {
    // The first two fields count pages: 2500 * 4096 = 10240000 bytes virtual and 300 * 4096 =
    // 1228800 resident.
    auto parsed = parse_statm("2500 300 12 1 0 100 0\n", 4096);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->virtual_bytes, 2500 * 4096);
    EXPECT_EQ(parsed->resident_bytes, 300 * 4096);
    EXPECT_FALSE(parse_statm("", 4096));
    // One unreadable figure fails the whole parse.
    EXPECT_FALSE(parse_statm("12 x", 4096));

    auto memory = process_memory();
    ASSERT_TRUE(memory) << memory.error();
    EXPECT_GT(memory->resident_bytes, 0);
    EXPECT_GE(memory->virtual_bytes, memory->resident_bytes);
    auto times = process_times();
    ASSERT_TRUE(times) << times.error();
    EXPECT_GE(times->user_seconds + times->system_seconds, 0.0);
    EXPECT_GE(online_processor_count(), 1u);
}

}  // namespace
}  // namespace tarvex::platform
