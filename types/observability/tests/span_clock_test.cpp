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

}  // namespace
}  // namespace tarvex::observability
