// The span clock: one read of the steady clock gives the wall time too, as the wall clock tells
// it, in order on one thread, and following the wall clock when it is set.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "types/observability/observability_event.hpp"

namespace tarvex::observability {
namespace {

std::int64_t wall_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Across more than one re-measurement, every instant lies within the distance's noise of the
// wall clock read around it, its steady part is the steady clock's, its wall time as a system
// clock time is the same, and the instants a thread reads never go back.
TEST(SpanClock, FollowsTheWallClockInOrder) {
    constexpr std::int64_t kNoise = WallClockOffset::kNoiseNanos;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::nanoseconds(WallClockOffset::kRemeasureNanos * 5 / 2);
    SpanInstant last = span_clock_instant();
    int reads = 0;
    while (last.steady < until) {
        const auto steady_before = std::chrono::steady_clock::now();
        const std::int64_t before = wall_now();
        const SpanInstant instant = span_clock_instant();
        const std::int64_t after = wall_now();
        const auto steady_after = std::chrono::steady_clock::now();
        ++reads;
        ASSERT_LE(steady_before, instant.steady) << reads;
        ASSERT_LE(instant.steady, steady_after) << reads;
        // A read that the thread's preemption stretched says nothing about the distance.
        if (after - before < kNoise) {
            ASSERT_GE(static_cast<std::int64_t>(instant.unix_nano), before - 2 * kNoise) << reads;
            ASSERT_LE(static_cast<std::int64_t>(instant.unix_nano), after + 2 * kNoise) << reads;
        }
        ASSERT_EQ(instant.system().time_since_epoch(),
                  std::chrono::nanoseconds(instant.unix_nano));
        ASSERT_GE(instant.unix_nano, last.unix_nano) << reads;
        ASSERT_GE(instant.unix_nano - last.unix_nano,
                  static_cast<std::uint64_t>((instant.steady - last.steady).count()))
            << reads;
        last = instant;
    }
    EXPECT_GT(reads, 100);
}

// The distance kept through measurements: noise leaves it, a step of the wall clock moves it at
// the next measurement, which is due a fixed steady time after the last one.
TEST(SpanClock, OffsetTakesStepsAndIgnoresNoise) {
    constexpr std::int64_t kS = 1'000'000'000;
    constexpr std::int64_t kBase = 1'700'000'000 * kS;  // the wall clock's distance to begin with
    struct Measurement {
        std::int64_t before;  // steady
        std::int64_t apart;   // steady_after - before
        std::int64_t offset;  // the wall clock read's distance from the midpoint
        std::int64_t kept;    // the distance kept afterwards
    };
    const Measurement table[] = {
        {10 * kS, 40, kBase, kBase},
        {11 * kS, 60, kBase + 300, kBase},           // noise of the reads
        {12 * kS, 40, kBase - 900, kBase},           // still noise
        {13 * kS, 40, kBase + 5 * kS, kBase + 5 * kS},  // the wall clock set forward
        {14 * kS, 40, kBase - 2 * kS, kBase - 2 * kS},  // and back
        {15 * kS, 8'000, kBase - 2 * kS + 3'000, kBase - 2 * kS},  // a rough read: within its noise
        {16 * kS, 40, kBase - 2 * kS + 3'000, kBase - 2 * kS + 3'000},  // a close one: a small step
    };
    WallClockOffset offset;
    EXPECT_TRUE(offset.due(0));
    for (const Measurement& m : table) {
        SCOPED_TRACE(m.before);
        offset.measured(m.before, m.before + m.apart / 2 + m.offset, m.before + m.apart);
        EXPECT_EQ(offset.wall_nanos(m.before + 7), m.before + 7 + m.kept);
        const std::int64_t next = m.before + m.apart + WallClockOffset::kRemeasureNanos;
        EXPECT_FALSE(offset.due(next - 1));
        EXPECT_TRUE(offset.due(next));
    }
}

// The times from the cycle counter and from the steady clock, read in turns on one thread for
// longer than several windows, are in order with each other, and each lies within a few
// microseconds of the wall clock read around it.
TEST(SpanClock, CounterTimesKeepOrderWithClockTimes) {
    constexpr std::int64_t kSlack = 20'000;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::nanoseconds(CycleClockScale::kWindowNanos * 4);
    std::uint64_t last = 0;
    int reads = 0;
    while (std::chrono::steady_clock::now() < until) {
        const std::int64_t before = wall_now();
        const std::uint64_t counted = span_clock_unix_nano();
        const std::uint64_t clocked = span_clock_instant().unix_nano;
        const std::int64_t after = wall_now();
        ++reads;
        ASSERT_GE(counted, last) << reads;
        ASSERT_GE(clocked, counted) << reads;
        if (after - before < WallClockOffset::kNoiseNanos) {
            ASSERT_GE(static_cast<std::int64_t>(counted), before - kSlack) << reads;
            ASSERT_LE(static_cast<std::int64_t>(counted), after + kSlack) << reads;
        }
        last = clocked;
    }
    EXPECT_GT(reads, 1000);
}

// A time a little before the latest gives the latest again; one further back (the wall clock
// set back) is followed, and the times go on from there.
TEST(SpanClock, TimesHoldAgainstSmallStepsBackAndFollowLargeOnes) {
    constexpr std::uint64_t kHold = InOrderTimes::kHoldNanos;
    constexpr std::uint64_t kT = 1'700'000'000'000'000'000;
    const std::pair<std::uint64_t, std::uint64_t> table[] = {
        {kT, kT},
        {kT + 500, kT + 500},
        {kT + 200, kT + 500},              // just behind: held
        {kT + 500 - kHold + 1, kT + 500},  // the most that is held
        {kT + 900, kT + 900},
        {kT + 900 - kHold, kT + 900 - kHold},              // the wall clock set back a little
        {kT - 3'600'000'000'000, kT - 3'600'000'000'000},  // and an hour
        {kT - 3'600'000'000'000 + 7, kT - 3'600'000'000'000 + 7},
    };
    InOrderTimes times;
    for (const auto& [given, expected] : table)
        EXPECT_EQ(times.next(given), expected) << given - kT;
}

// The rate measured between readings scales the counter from the later one, for one window; a
// reading too soon after the one kept leaves the rate unknown, and a counter that went back
// starts over.
TEST(SpanClock, CycleScaleMeasuresTheRateBetweenReadings) {
    constexpr std::int64_t kMs = 1'000'000;
    CycleClockScale scale;
    EXPECT_FALSE(scale.covers(0));
    scale.measured(1'000'000, 50 * kMs);  // the first: no rate yet
    EXPECT_FALSE(scale.covers(1'000'001));
    scale.measured(1'500'000, 50 * kMs + kMs / 2);  // too soon: still none
    EXPECT_FALSE(scale.covers(1'500'001));
    // 4 cycles a nanosecond, measured over 2 ms from the first reading.
    scale.measured(9'000'000, 52 * kMs);
    ASSERT_TRUE(scale.covers(9'000'000));
    EXPECT_EQ(scale.steady_nanos(9'000'000), 52 * kMs);
    EXPECT_EQ(scale.steady_nanos(9'000'400), 52 * kMs + 100);
    const std::uint64_t window_end = 9'000'000 + 4 * CycleClockScale::kWindowNanos;
    EXPECT_NEAR(static_cast<double>(scale.steady_nanos(window_end - 4)),
                static_cast<double>(52 * kMs + CycleClockScale::kWindowNanos - 1), 2.0);
    EXPECT_TRUE(scale.covers(window_end - 8));
    EXPECT_FALSE(scale.covers(window_end + 8));
    EXPECT_FALSE(scale.covers(8'999'999));  // before the reading
    // Half the rate over the next 10 ms.
    scale.measured(9'000'000 + 20'000'000, 62 * kMs);
    EXPECT_EQ(scale.steady_nanos(29'000'000 + 2'000), 62 * kMs + 1'000);
    // A counter that went back (another machine's, a reset): known again only later.
    scale.measured(5, 63 * kMs);
    EXPECT_FALSE(scale.covers(6));
    scale.measured(5 + 4 * 2 * kMs, 65 * kMs);
    EXPECT_EQ(scale.steady_nanos(5 + 4 * 2 * kMs + 40), 65 * kMs + 10);
}

}  // namespace
}  // namespace tarvex::observability
