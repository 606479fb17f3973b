#include "modules/http-fcgi/client/fastcgi_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::http_fcgi {
namespace {

namespace asio = boost::asio;

// Free permits go without a wait; the others wait in arrival order, and a waiter whose wait
// is cancelled passes the permit that reaches it on to the next one.
TEST(FastCgiLimitTest, ServesWaitersInOrderAndPassesOnCancelledOnes) {
    asio::io_context context(1);
    FastCgiLimit limit(2);
    std::vector<int> order;
    asio::cancellation_signal cancel_third;
    asio::steady_timer gate(context, asio::steady_timer::time_point::max());
    auto worker = [&](int id) -> asio::awaitable<void> {
        if (!co_await limit.acquire()) {
            order.push_back(-id);
            co_return;
        }
        order.push_back(id);
        if (id <= 2) {
            co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_await asio::post(context, asio::use_awaitable);
        limit.release();
    };
    asio::co_spawn(context, worker(1), asio::detached);
    asio::co_spawn(context, worker(2), asio::detached);
    asio::co_spawn(context, worker(3),
                   asio::bind_cancellation_slot(cancel_third.slot(), asio::detached));
    asio::co_spawn(context, worker(4), asio::detached);
    asio::co_spawn(context, worker(5), asio::detached);
    context.poll();
    ASSERT_EQ(order, std::vector<int>({1, 2}));
    cancel_third.emit(asio::cancellation_type::all);
    context.poll();
    ASSERT_EQ(order, std::vector<int>({1, 2, -3}));
    gate.cancel();
    context.run();
    EXPECT_EQ(order, std::vector<int>({1, 2, -3, 4, 5}));
    // Every permit came back: both go again without a wait.
    int taken = 0;
    auto take = [&]() -> asio::awaitable<void> {
        if (co_await limit.acquire())
            ++taken;
    };
    asio::io_context again(1);
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(again, take(), asio::detached);
    again.poll();
    EXPECT_EQ(taken, 2);
}

// A permit taken without a wait is a free one: none while every permit is held, and none that
// a release owes to a request already waiting in the queue.
TEST(FastCgiLimitTest, TakesOnlyFreePermitsWithoutWaiting) {
    asio::io_context context(1);
    FastCgiLimit limit(2);
    EXPECT_TRUE(limit.try_acquire());
    EXPECT_TRUE(limit.try_acquire());
    EXPECT_FALSE(limit.try_acquire());
    bool waiter_got = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            waiter_got = co_await limit.acquire();
            if (waiter_got)
                limit.release();
        },
        asio::detached);
    context.poll();
    ASSERT_FALSE(waiter_got);
    limit.release();  // owed to the waiter
    EXPECT_FALSE(limit.try_acquire());
    context.run();
    EXPECT_TRUE(waiter_got);
    // The waiter gave its permit back: one is free again, the other is still held.
    EXPECT_TRUE(limit.try_acquire());
    EXPECT_FALSE(limit.try_acquire());
}

// Threads taking and giving back permits never hold more than there are, and all of them end.
TEST(FastCgiLimitTest, BoundsHoldersAcrossThreads) {
    constexpr int threads = 4;
    constexpr int rounds = 2000;
    FastCgiLimit limit(3);
    std::atomic<int> holding{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> runners;
    for (int t = 0; t < threads; ++t) {
        runners.emplace_back([&] {
            asio::io_context context(1);
            for (int w = 0; w < 4; ++w) {
                asio::co_spawn(
                    context,
                    [&, w]() -> asio::awaitable<void> {
                        for (int i = 0; i < rounds; ++i) {
                            // Half the takers try for a free permit first, as requests do.
                            if (!(w % 2 == 1 && limit.try_acquire())) {
                                const bool acquired = co_await limit.acquire();
                                if (!acquired)
                                    co_return;
                            }
                            const int now = ++holding;
                            int seen = most.load();
                            while (now > seen && !most.compare_exchange_weak(seen, now)) {
                            }
                            co_await asio::post(co_await asio::this_coro::executor,
                                                asio::use_awaitable);
                            --holding;
                            limit.release();
                        }
                        ++finished;
                    },
                    asio::detached);
            }
            context.run();
        });
    }
    for (auto& runner : runners)
        runner.join();
    EXPECT_EQ(finished.load(), threads * 4);
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(holding.load(), 0);
}

}  // namespace
}  // namespace tarvex::http_fcgi
