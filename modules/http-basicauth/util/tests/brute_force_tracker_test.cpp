#include "modules/http-basicauth/util/brute_force_tracker.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvex::http_basicauth {
namespace {

using Clock = BruteForceTracker::Clock;
using boost::asio::ip::make_address;

// A clock the test moves by hand, started well after the clock's origin.
struct FakeClock {
    Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
    void advance(double seconds) {
        now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    BruteForceTracker::Now function() {
        return [this] { return now; };
    }
};

// Failures at the given offsets (seconds after the first); whether the last one locked.
bool fail_at(BruteForceTracker& tracker, FakeClock& clock, const std::vector<double>& offsets,
             const char* address = "192.0.2.1") {
    const Clock::time_point start = clock.now;
    bool locked = false;
    for (double offset : offsets) {
        clock.now = start;
        clock.advance(offset);
        locked = tracker.record_failure(make_address(address));
    }
    return locked;
}

// A window longer than the clock has run (a host booted minutes ago, or a window of days)
// still counts the failures inside it.
TEST(BruteForceTrackerTest, AWindowReachingBackPastTheClocksOriginCountsEveryFailure) {
    for (auto since_boot : {std::chrono::seconds(10), std::chrono::seconds(3600)}) {
        FakeClock clock;
        clock.now = Clock::time_point(since_boot);
        BruteForceTracker tracker({3, 900, 24 * 3600, true}, clock.function());
        EXPECT_TRUE(fail_at(tracker, clock, {0, 20, 40})) << since_boot.count();
        EXPECT_TRUE(tracker.is_locked(make_address("192.0.2.1")));
    }
}

TEST(BruteForceTrackerTest, FailuresLockOnlyWithinTheWindow) {
    {
        FakeClock clock;
        BruteForceTracker tracker({}, clock.function());
        EXPECT_TRUE(fail_at(tracker, clock, {0, 100, 200, 290, 299}));
        EXPECT_TRUE(tracker.is_locked(make_address("192.0.2.1")));
    }
    {
        FakeClock clock;
        BruteForceTracker tracker({}, clock.function());
        // The first failure left the window at 300 seconds.
        EXPECT_FALSE(fail_at(tracker, clock, {0, 100, 200, 310, 320}));
        EXPECT_FALSE(tracker.is_locked(make_address("192.0.2.1")));
        // The window starts exactly 300 seconds back: a failure at that instant still counts.
        EXPECT_TRUE(fail_at(tracker, clock, {0, 0, 0, 0, 300}, "192.0.2.9"));
    }
    {
        FakeClock clock;
        BruteForceTracker tracker({1, 900, 300, true}, clock.function());
        EXPECT_TRUE(tracker.record_failure(make_address("192.0.2.1")));
        EXPECT_TRUE(tracker.is_locked(make_address("192.0.2.1")));
    }
}

TEST(BruteForceTrackerTest, ALockOutLastsItsDurationThenCountingStartsAfresh) {
    FakeClock clock;
    BruteForceTracker tracker({}, clock.function());
    const auto client = make_address("192.0.2.1");
    ASSERT_TRUE(fail_at(tracker, clock, {0, 1, 2, 3, 4}));
    clock.advance(0.25);
    EXPECT_EQ(tracker.lockout_remaining(client), 899u);
    // Further failures while locked add nothing and report the lock-out.
    EXPECT_TRUE(tracker.record_failure(client));
    clock.advance(899.5);  // in the last second
    EXPECT_TRUE(tracker.is_locked(client));
    EXPECT_EQ(tracker.lockout_remaining(client), 0u);
    clock.advance(0.25);  // 900 seconds after the locking failure
    EXPECT_FALSE(tracker.is_locked(client));
    EXPECT_EQ(tracker.lockout_remaining(client), std::nullopt);
    // The next failure counts as the first.
    EXPECT_FALSE(tracker.record_failure(client));
    EXPECT_FALSE(fail_at(tracker, clock, {1, 2, 3}));
    EXPECT_TRUE(tracker.record_failure(client));
}

TEST(BruteForceTrackerTest, MappedAddressesShareTheirIpv4Record) {
    FakeClock clock;
    BruteForceTracker tracker({2, 900, 300, true}, clock.function());
    EXPECT_FALSE(tracker.record_failure(make_address("::ffff:192.0.2.1")));
    EXPECT_TRUE(tracker.record_failure(make_address("192.0.2.1")));
    EXPECT_TRUE(tracker.is_locked(make_address("::ffff:192.0.2.1")));
    // An IPv4-compatible address is another address.
    EXPECT_FALSE(tracker.is_locked(make_address("::192.0.2.1")));
    EXPECT_FALSE(tracker.record_failure(make_address("::192.0.2.1")));
}

TEST(BruteForceTrackerTest, DisabledTrackerNeverLocksAndKeepsNothing) {
    FakeClock clock;
    BruteForceTracker tracker({1, 900, 300, false}, clock.function());
    EXPECT_FALSE(tracker.record_failure(make_address("192.0.2.1")));
    EXPECT_FALSE(tracker.is_locked(make_address("192.0.2.1")));
    EXPECT_EQ(tracker.lockout_remaining(make_address("192.0.2.1")), std::nullopt);
    EXPECT_EQ(tracker.size(), 0u);
}

TEST(BruteForceTrackerTest, FailuresSweepRecordsThatHoldNothingCurrent) {
    FakeClock clock;
    BruteForceTracker tracker({3, 60, 300, true}, clock.function());
    for (int i = 0; i < 10000; ++i) {
        const auto address = boost::asio::ip::address_v4(0x0A000000u + static_cast<unsigned>(i));
        tracker.record_failure(address);
    }
    EXPECT_EQ(tracker.size(), 10000u);
    // One address is locked for 900 seconds; the others only failed once.
    BruteForceTracker locked({1, 900, 300, true}, clock.function());
    clock.advance(301);
    tracker.record_failure(make_address("192.0.2.1"));
    EXPECT_EQ(tracker.size(), 1u);
    locked.record_failure(make_address("192.0.2.7"));
    clock.advance(400);
    locked.record_failure(make_address("192.0.2.8"));
    EXPECT_EQ(locked.size(), 2u);  // 192.0.2.7 is still locked out
    clock.advance(600);
    locked.record_failure(make_address("192.0.2.9"));
    EXPECT_EQ(locked.size(), 2u);  // .7's lock-out ended and its failure is old; .8 is locked
}

TEST(BruteForceTrackerTest, HugeLockOutsStayLocked) {
    FakeClock clock;
    // A negative lockout_duration in the configuration reads as a huge unsigned count.
    BruteForceTracker tracker({1, static_cast<std::uint64_t>(-5), 300, true}, clock.function());
    EXPECT_TRUE(tracker.record_failure(make_address("192.0.2.1")));
    clock.advance(1e6);
    EXPECT_TRUE(tracker.is_locked(make_address("192.0.2.1")));
}

}  // namespace
}  // namespace tarvex::http_basicauth
