#include "modules/http-abuseban/abuse_registry.hpp"

#include <functional>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvex::http_abuseban {
namespace {

using Clock = std::chrono::steady_clock;
using http::AbuseEventKind;

struct FakeClock {
    Clock::time_point now = Clock::time_point() + std::chrono::hours(1000);
    void advance(std::chrono::milliseconds by) { now += by; }
};

boost::asio::ip::address ip(const char* text) {
    return boost::asio::ip::make_address(text);
}

http::AbuseEvent event(const char* address, AbuseEventKind kind, std::string message = "m",
                       std::optional<std::uint16_t> status = std::nullopt) {
    return {std::move(message), ip(address), status, kind};
}

struct RegistryTest : ::testing::Test {
    FakeClock clock;
    AbuseRegistry registry{[this] { return clock.now; }};
    AbuseProtectionConfig config = [] {
        AbuseProtectionConfig c;
        c.thresholds = default_thresholds();
        return c;
    }();
    bool record(const http::AbuseEvent& e) {
        return registry.record_event_with(e, config, nullptr);
    }
    bool banned(const char* address) {
        return std::holds_alternative<Banned>(registry.lookup_ban(ip(address), config));
    }
};

// The longest ban_duration a configuration gives (a longer one saturates at what nanoseconds
// hold) bans for good, from any instant: it must not wrap into an expired ban.
TEST_F(RegistryTest, ALongestBanDurationBansForGood) {
    config.ban_duration = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
    config.thresholds = {{1, 60, AbuseEventKind::Custom}};
    EXPECT_TRUE(record(event("192.0.2.8", AbuseEventKind::Custom)));
    clock.advance(std::chrono::hours(24 * 365));
    auto lookup = registry.lookup_ban(ip("192.0.2.8"), config);
    ASSERT_TRUE(std::holds_alternative<Banned>(lookup));
    EXPECT_GT(std::get<Banned>(lookup).remaining, std::chrono::hours(24 * 365 * 200));
}

// A window longer than the clock has run (a host booted minutes ago, or a window of days)
// still counts the events inside it.
TEST_F(RegistryTest, AWindowReachingBackPastTheClocksOriginCountsEveryEvent) {
    for (auto since_boot : {std::chrono::seconds(30), std::chrono::seconds(3600)}) {
        clock.now = Clock::time_point() + since_boot;
        config.thresholds = {{3, 24 * 3600, AbuseEventKind::Custom}};
        const std::string address = fmt::format("192.0.2.{}", since_boot.count() % 250);
        EXPECT_FALSE(record(event(address.c_str(), AbuseEventKind::Custom)));
        clock.advance(std::chrono::seconds(10));
        EXPECT_FALSE(record(event(address.c_str(), AbuseEventKind::Custom)));
        clock.advance(std::chrono::seconds(10));
        EXPECT_TRUE(record(event(address.c_str(), AbuseEventKind::Custom))) << since_boot.count();
        EXPECT_TRUE(banned(address.c_str()));
    }
}

TEST_F(RegistryTest, FiveRateLimitEventsInTheWindowBanAndTheCountStartsAgainAfterExpiry) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(record(event("192.0.2.7", AbuseEventKind::RateLimitExceeded)));
        clock.advance(std::chrono::seconds(70));
    }
    EXPECT_FALSE(banned("192.0.2.7"));
    EXPECT_TRUE(record(event("192.0.2.7", AbuseEventKind::RateLimitExceeded)));
    EXPECT_EQ(registry.active_bans(), 1u);
    auto lookup = registry.lookup_ban(ip("::ffff:192.0.2.7"), config);
    ASSERT_TRUE(std::holds_alternative<Banned>(lookup));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(std::get<Banned>(lookup).remaining)
                  .count(),
              900);
    // Events while banned are not counted.
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(record(event("192.0.2.7", AbuseEventKind::RateLimitExceeded)));
    }
    clock.advance(std::chrono::seconds(900));
    auto expired = registry.lookup_ban(ip("192.0.2.7"), config);
    ASSERT_TRUE(std::holds_alternative<Expired>(expired));
    EXPECT_EQ(std::get<Expired>(expired).reason, "m");
    EXPECT_TRUE(std::holds_alternative<NotBanned>(registry.lookup_ban(ip("192.0.2.7"), config)));
    EXPECT_EQ(registry.active_bans(), 0u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(record(event("192.0.2.7", AbuseEventKind::RateLimitExceeded)));
    }
}

TEST_F(RegistryTest, OldEventsLeaveTheWindow) {
    for (int i = 0; i < 4; ++i) {
        record(event("192.0.2.8", AbuseEventKind::RateLimitExceeded));
    }
    clock.advance(std::chrono::seconds(301));
    EXPECT_FALSE(record(event("192.0.2.8", AbuseEventKind::RateLimitExceeded)));
    EXPECT_FALSE(banned("192.0.2.8"));
}

TEST_F(RegistryTest, KindsThresholdsAllowlistAndDisabledConfigurations) {
    // Brute force: three in 120 s. Custom events have no default threshold.
    record(event("2001:db8::1", AbuseEventKind::BruteForceFailure));
    record(event("2001:db8::1", AbuseEventKind::BruteForceFailure));
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(record(event("2001:db8::1", AbuseEventKind::Custom)));
    }
    EXPECT_TRUE(record(event("2001:db8::1", AbuseEventKind::BruteForceFailure)));
    EXPECT_FALSE(banned("2001:db8::2"));

    config.allowlist.push_back(*http::parse_ip_network("198.51.100.0/24"));
    config.allowlist.push_back(*http::parse_ip_network("::ffff:0:0/96"));
    config.thresholds = {{1, 60, AbuseEventKind::Custom}};
    EXPECT_FALSE(record(event("198.51.100.9", AbuseEventKind::Custom)));
    // Mapped addresses are matched as IPv4: the mapped network matches nobody.
    EXPECT_TRUE(record(event("::ffff:203.0.113.1", AbuseEventKind::Custom)));
    EXPECT_TRUE(banned("203.0.113.1"));
    EXPECT_FALSE(record(event("203.0.113.2", AbuseEventKind::RateLimitExceeded)));

    AbuseProtectionConfig off = config;
    off.enabled = false;
    EXPECT_TRUE(std::holds_alternative<NotBanned>(registry.lookup_ban(ip("203.0.113.1"), off)));
    EXPECT_FALSE(
        registry.record_event_with(event("203.0.113.3", AbuseEventKind::Custom), off, nullptr));
}

TEST_F(RegistryTest, ErrorRateThresholdsCountInWindowsOfTheirOwn) {
    config.error_rate_thresholds = {{{500, 503}, 3, 60}, {{503}, 2, 60}};
    EXPECT_FALSE(record(event("192.0.2.9", AbuseEventKind::ErrorRate, "e", 500)));
    EXPECT_FALSE(record(event("192.0.2.9", AbuseEventKind::ErrorRate, "e", 404)));
    EXPECT_FALSE(record(event("192.0.2.9", AbuseEventKind::ErrorRate, "e")));
    EXPECT_FALSE(record(event("192.0.2.9", AbuseEventKind::ErrorRate, "e", 503)));
    // Each threshold listing 503 counts it; the first in order that reaches its count bans.
    EXPECT_TRUE(record(event("192.0.2.9", AbuseEventKind::ErrorRate, "e", 503)));
}

TEST_F(RegistryTest, IdleWindowsArePrunedAShardAtATime) {
    for (int i = 0; i < 100000; ++i) {
        const std::string address = "10." + std::to_string(i >> 16) + "." +
                                    std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
        record({"m", ip(address.c_str()), std::nullopt, AbuseEventKind::RateLimitExceeded});
    }
    EXPECT_EQ(registry.window_count(), 100000u);
    clock.advance(std::chrono::seconds(301));
    // One shard per event: a few events after the window clear every shard.
    for (int i = 0; i < 64; ++i) {
        record(event("192.0.2.99", AbuseEventKind::Custom));
    }
    EXPECT_LE(registry.window_count(), 1u);
}

TEST_F(RegistryTest, ExpiredBansOfAddressesThatNeverComeBackArePruned) {
    config.thresholds = {{1, 60, AbuseEventKind::Custom}};
    config.ban_duration = 5;
    for (int i = 0; i < 20000; ++i) {
        const std::string address = "10." + std::to_string(i >> 16) + "." +
                                    std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
        EXPECT_TRUE(record({"m", ip(address.c_str()), std::nullopt, AbuseEventKind::Custom}));
    }
    EXPECT_EQ(registry.ban_count(), 20000u);
    EXPECT_EQ(registry.active_bans(), 20000u);
    // Ended, but within the grace: a returning address still learns of its expiry.
    clock.advance(std::chrono::seconds(5) + AbuseRegistry::kExpiredBanGrace / 2);
    for (int i = 0; i < 128; ++i) {
        record(event("192.0.2.99", AbuseEventKind::RateLimitExceeded));
    }
    EXPECT_EQ(registry.ban_count(), 20000u);
    EXPECT_TRUE(std::holds_alternative<Expired>(registry.lookup_ban(ip("10.0.0.7"), config)));
    // Past the grace: a few events walk every shard and the ended bans leave.
    clock.advance(AbuseRegistry::kExpiredBanGrace);
    EXPECT_TRUE(record(event("192.0.2.100", AbuseEventKind::Custom)));
    for (int i = 0; i < 128; ++i) {
        record(event("192.0.2.99", AbuseEventKind::RateLimitExceeded));
    }
    EXPECT_EQ(registry.ban_count(), 1u);
    EXPECT_EQ(registry.active_bans(), 1u);
    EXPECT_TRUE(banned("192.0.2.100"));
}

std::string address_of(std::uint32_t i) {
    // Distinct addresses of one IPv6 /64, as a client that owns the prefix can use them all.
    return fmt::format("2001:db8::{:x}:{:x}", i >> 16, i & 0xffff);
}

TEST_F(RegistryTest, WindowsOfRotatingAddressesStayBounded) {
    // Within one window, so pruning removes none of them.
    const std::uint32_t addresses = 64 * AbuseRegistry::kMaxWindowsPerShard * 2;
    for (std::uint32_t i = 0; i < addresses; ++i) {
        record(event(address_of(i).c_str(), AbuseEventKind::RateLimitExceeded));
    }
    EXPECT_LE(registry.window_count(), 64 * AbuseRegistry::kMaxWindowsPerShard);
    EXPECT_GE(registry.window_count(), 32 * AbuseRegistry::kMaxWindowsPerShard);
    // Counting still works for an address that keeps reporting.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(record(event("192.0.2.50", AbuseEventKind::RateLimitExceeded)));
    }
    EXPECT_TRUE(record(event("192.0.2.50", AbuseEventKind::RateLimitExceeded)));
}

TEST_F(RegistryTest, BansOfRotatingAddressesStayBoundedAndTheLatestHold) {
    config.thresholds = {{1, 60, AbuseEventKind::Custom}};
    config.ban_duration = 3600;
    const std::uint32_t addresses = 64 * AbuseRegistry::kMaxBansPerShard * 2;
    for (std::uint32_t i = 0; i < addresses; ++i) {
        if (i % 1024 == 0) {
            clock.advance(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(record(event(address_of(i).c_str(), AbuseEventKind::Custom)));
    }
    EXPECT_LE(registry.ban_count(), 64 * AbuseRegistry::kMaxBansPerShard);
    EXPECT_EQ(registry.active_bans(), registry.ban_count());
    // What made room were bans that end sooner: the last address banned is still banned.
    EXPECT_TRUE(banned(address_of(addresses - 1).c_str()));
}

// Two requests of one address race: the first looks for a ban and finds none; before it
// stores its own, the second stores one that then ends (and is not pruned yet). The first
// ban replaces the ended one: one entry in the table, one ban in the gauge. The clock hook
// runs the second request at the moment the first reads the time after its lookup.
TEST(RegistryRace, ABanStoredOverOneThatEndedMeanwhileIsCountedOnce) {
    FakeClock clock;
    int calls = 0;
    std::function<void()> interleaved;
    AbuseRegistry registry{[&] {
        if (++calls == 2 && interleaved) {
            std::exchange(interleaved, nullptr)();
        }
        return clock.now;
    }};
    AbuseProtectionConfig config;
    config.thresholds = {{1, 60, AbuseEventKind::RateLimitExceeded},
                         {1, 60, AbuseEventKind::BruteForceFailure}};
    config.ban_duration = 60;
    interleaved = [&] {
        EXPECT_TRUE(registry.record_event_with(
            event("192.0.2.9", AbuseEventKind::BruteForceFailure, "second"), config, nullptr));
        EXPECT_EQ(registry.active_bans(), 1u);
        // The second ban ends; the grace before pruning has not passed.
        clock.advance(std::chrono::seconds(61));
    };
    EXPECT_TRUE(registry.record_event_with(
        event("192.0.2.9", AbuseEventKind::RateLimitExceeded, "first"), config, nullptr));
    EXPECT_FALSE(interleaved);
    EXPECT_EQ(registry.ban_count(), 1u);
    EXPECT_EQ(registry.active_bans(), 1u);
    auto lookup = registry.lookup_ban(ip("192.0.2.9"), config);
    ASSERT_TRUE(std::holds_alternative<Banned>(lookup));
    EXPECT_EQ(std::get<Banned>(lookup).reason, "first");
    // The ban ends and the lookup that finds it so takes it out of the gauge as well.
    clock.advance(std::chrono::seconds(60));
    EXPECT_TRUE(std::holds_alternative<Expired>(registry.lookup_ban(ip("192.0.2.9"), config)));
    EXPECT_EQ(registry.ban_count(), 0u);
    EXPECT_EQ(registry.active_bans(), 0u);
}

}  // namespace
}  // namespace tarvex::http_abuseban
