#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/cancellation.hpp"
#include "modules/http-server/server/accept_balance.hpp"

namespace tarvex::http_server {
namespace {

using Token = std::shared_ptr<core::CancellationToken>;

// Threads with stop tokens that the test keeps as the server does, and connections that each
// hold their thread's token.
struct Threads {
    std::vector<Token> kept;
    std::unique_ptr<AcceptBalance> balance;
    std::vector<std::vector<Token>> connections;

    explicit Threads(const std::vector<int>& open) : connections(open.size()) {
        for (std::size_t i = 0; i < open.size(); ++i)
            kept.push_back(core::CancellationToken::create());
        balance = std::make_unique<AcceptBalance>(kept);
        for (std::size_t i = 0; i < open.size(); ++i) {
            for (int n = 0; n < open[i]; ++n)
                accept(i);
        }
    }
    void accept(std::size_t i) {
        balance->accepted(i);
        connections[i].push_back(balance->token(i));
    }
    void close(std::size_t i) { connections[i].pop_back(); }
};

struct DeferCase {
    const char* name;
    std::vector<int> open;
    std::size_t asking;
    std::optional<std::size_t> left_to;
};

TEST(AcceptBalance, ThreadsFarAboveTheLeastLoadedLeaveTheNextConnectionToIt) {
    const std::vector<DeferCase> cases = {
        {"a burst starts on whichever thread wakes first", {2, 0, 0, 0}, 0, std::nullopt},
        {"past the slack the least loaded takes over", {3, 0, 0, 0}, 0, 1},
        {"the least loaded is chosen", {9, 4, 1, 6}, 0, 2},
        {"the least loaded itself accepts", {9, 4, 1, 6}, 2, std::nullopt},
        {"near the others a thread accepts", {10, 8, 8, 8}, 0, std::nullopt},
        // 61 open over 4 threads: a margin of 2 + 15 / 4.
        {"the margin grows with the mean", {19, 14, 14, 14}, 0, std::nullopt},
        {"beyond the margin it defers", {20, 14, 14, 13}, 0, 3},
        {"a lone thread has nobody to leave it to", {50}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        Threads threads(c.open);
        for (std::size_t i = 0; i < c.open.size(); ++i)
            EXPECT_EQ(threads.balance->open(i), c.open[i]) << c.name;
        auto deferral = threads.balance->defer(c.asking);
        ASSERT_EQ(deferral.has_value(), c.left_to.has_value()) << c.name;
        if (deferral)
            EXPECT_EQ(deferral->thread, *c.left_to) << c.name;
    }
}

TEST(AcceptBalance, ClosedConnectionsNoLongerCount) {
    Threads threads({6, 6});
    for (int n = 0; n < 4; ++n)
        threads.close(1);
    EXPECT_EQ(threads.balance->open(1), 2);
    ASSERT_TRUE(threads.balance->defer(0).has_value());
    EXPECT_FALSE(threads.balance->defer(1).has_value());
    for (int n = 0; n < 4; ++n)
        threads.close(0);
    EXPECT_FALSE(threads.balance->defer(0).has_value());
}

TEST(AcceptBalance, EndedConnectionsAreTheAcceptedOnesNoLongerOpen) {
    Threads threads({5, 3});
    EXPECT_EQ(threads.balance->ended(0), 0);
    threads.close(0);
    threads.close(0);
    threads.accept(0);
    EXPECT_EQ(threads.balance->ended(0), 2);
    EXPECT_EQ(threads.balance->open(0), 4);
    EXPECT_EQ(threads.balance->ended(1), 0);
}

TEST(AcceptBalance, AThreadHeldUpIsNotWaitedForUntilItAcceptsAgain) {
    Threads threads({12, 1, 5});
    auto deferral = threads.balance->defer(0);
    ASSERT_TRUE(deferral.has_value());
    ASSERT_EQ(deferral->thread, 1u);
    threads.balance->held_up(*deferral);
    // The next least loaded one is waited for instead, then nobody.
    deferral = threads.balance->defer(0);
    ASSERT_TRUE(deferral.has_value());
    EXPECT_EQ(deferral->thread, 2u);
    threads.balance->held_up(*deferral);
    EXPECT_FALSE(threads.balance->defer(0).has_value());
    // Accepting shows the thread is running again.
    threads.accept(1);
    deferral = threads.balance->defer(0);
    ASSERT_TRUE(deferral.has_value());
    EXPECT_EQ(deferral->thread, 1u);
}

TEST(AcceptBalance, AThreadThatAcceptedSinceItWasChosenIsNotHeldUp) {
    Threads threads({8, 1});
    auto deferral = threads.balance->defer(0);
    ASSERT_TRUE(deferral.has_value());
    threads.accept(1);
    threads.close(1);
    threads.balance->held_up(*deferral);
    deferral = threads.balance->defer(0);
    ASSERT_TRUE(deferral.has_value());
    EXPECT_EQ(deferral->thread, 1u);
}

TEST(AcceptBalance, AThreadWithoutAListenerIsNeverWaitedFor) {
    Threads threads({8, 0});
    threads.balance->unavailable(1);
    EXPECT_FALSE(threads.balance->defer(0).has_value());
}

}  // namespace
}  // namespace tarvex::http_server
