#include "modules/http-server/server/reset_budget.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace tarvex::http_server {
namespace {

using namespace std::chrono_literals;

// Cancellations that come steadily, a little faster or slower than the refill, are allowed at
// the refill rate once the burst is spent, whatever the spacing of the calls.
TEST(ResetBudget, RefillsAtItsRateWhateverTheSpacingOfTheCalls) {
    for (auto spacing : {1ms, 10ms, 33ms, 34ms, 50ms, 1500ms}) {
        ResetBudget budget;
        auto now = std::chrono::steady_clock::now();
        std::uint32_t burst = 0;
        while (budget.take(now))
            ++burst;
        EXPECT_EQ(burst, ResetBudget::burst);
        const auto span = 20s;
        std::uint32_t allowed = 0;
        for (auto at = spacing; at <= span; at += spacing)
            allowed += budget.take(now + at) ? 1 : 0;
        const auto calls = static_cast<std::uint32_t>(span / spacing);
        const auto refilled = static_cast<std::uint32_t>(span / 1s * ResetBudget::per_second);
        const std::uint32_t expected = std::min(calls, refilled);
        EXPECT_GE(allowed + 1, expected) << spacing.count() << " ms apart";
        EXPECT_LE(allowed, expected + 1) << spacing.count() << " ms apart";
    }
}

// Resets under the rate on average, but spaced unevenly (1, 49 and 60 ms apart, 27 a second),
// never run the budget dry.
TEST(ResetBudget, UnevenResetsUnderTheRateAreAllAllowed) {
    ResetBudget budget;
    auto now = std::chrono::steady_clock::now();
    std::uint32_t refused = 0;
    for (int round = 0; round < 1000; ++round) {
        for (auto gap : {1ms, 49ms, 60ms}) {
            now += gap;
            refused += budget.take(now) ? 0 : 1;
        }
    }
    EXPECT_EQ(refused, 0u);
}

// A quiet spell refills the budget up to its burst, never past it.
TEST(ResetBudget, AQuietSpellRefillsNoMoreThanTheBurst) {
    ResetBudget budget;
    auto now = std::chrono::steady_clock::now();
    while (budget.take(now)) {
    }
    now += 1h;
    std::uint32_t taken = 0;
    while (budget.take(now))
        ++taken;
    EXPECT_EQ(taken, ResetBudget::burst);
}

}  // namespace
}  // namespace tarvex::http_server
