/*
 * Drives cancellation tokens, a wait over several tokens and swappable signals through real Asio
 * coroutines, with cancels arriving from other threads. Where a cancel has to meet a wait that is
 * already suspended, the test first polls pending() until the registration shows, then cancels or
 * raises. Results come back through futures or atomic counters, since the coroutine and the checks
 * may be on different threads. Loops run either on a LoopThread or, through context.run(), on the
 * test's own thread.
 */
#include "core/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvex::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context running on a thread of its own for the duration of a test.
struct LoopThread {
    asio::io_context context{1};
    // Member order matters: the guard must exist before the thread below starts, or run() could
    // find no work and return before the test spawns anything.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread{[this] { context.run(); }};
    ~LoopThread() {
        // The guard goes first. While it holds work, run() does not return and the join would
        // block for good.
        work.reset();
        thread.join();
    }
};

TEST(CancellationToken, EveryWaiterOnEveryLoopWakesExactlyOnce) {
    auto token = CancellationToken::create();
    constexpr int loops = 3;
    constexpr int waiters_per_loop = 4;
    std::atomic<int> woken{0};
    std::atomic<int> callbacks{0};
    // Held by pointer because a LoopThread cannot move: its thread captured this. Declared after
    // the counters, so the loops are joined before the counters the coroutines refer to go away.
    std::vector<std::unique_ptr<LoopThread>> threads;
    std::vector<std::future<void>> done;
    for (int l = 0; l < loops; ++l) {
        threads.push_back(std::make_unique<LoopThread>());
        for (int w = 0; w < waiters_per_loop; ++w) {
            done.push_back(asio::co_spawn(
                threads.back()->context,
                [token, &woken]() -> asio::awaitable<void> {
                    co_await token->wait();
                    ++woken;
                },
                asio::use_future));
        }
    }
    // The callback counts as a registration too, so the loop below waits for 3 * 4 + 1 = 13
    // pending entries.
    token->on_cancel([&] { ++callbacks; });
    // Every coroutine is suspended on the token before it is cancelled.
    while (token->pending() < loops * waiters_per_loop + 1)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(woken.load(), 0);

    // Two threads race to cancel the same token. Whichever comes second must change nothing, which
    // the callback count of 1 below checks.
    std::thread canceller_a([&] { token->cancel(); });
    std::thread canceller_b([&] { token->cancel(); });
    canceller_a.join();
    canceller_b.join();
    // A ready future means its coroutine ran past ++woken, so the total read afterwards is final.
    // The timeout turns a lost wake-up into a failure instead of a hang.
    for (auto& f : done)
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(woken.load(), loops * waiters_per_loop);
    EXPECT_EQ(callbacks.load(), 1);
    EXPECT_TRUE(token->is_cancelled());
    EXPECT_EQ(token->pending(), 0u);

    // A wait that begins after the cancel completes at once; a late callback runs here.
    auto late = asio::co_spawn(threads[0]->context, token->wait(), asio::use_future);
    EXPECT_EQ(late.wait_for(5s), std::future_status::ready);
    bool ran_inline = false;
    // With the token already cancelled nothing is registered, so the returned id is 0 and the
    // callback has run before on_cancel returns.
    EXPECT_EQ(token->on_cancel([&] { ran_inline = true; }), 0u);
    EXPECT_TRUE(ran_inline);
}

TEST(CancellationToken, LosingSideOfARaceIsRemovedAndTheTokenStaysUsable) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context context;
    auto token = CancellationToken::create();

    // The timer wins: the token's wait is cancelled and leaves nothing behind.
    auto timer_wins = asio::co_spawn(
        context,
        [token]() -> asio::awaitable<std::size_t> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
            // The || operator cancels the losing side and waits for it to finish before it
            // resumes. The variant index names the winner: 0 for the token, 1 for the timer.
            auto result = co_await (token->wait() || timer.async_wait(asio::use_awaitable));
            co_return result.index();
        },
        asio::use_future);
    // run() returns once no work is left, so the future is ready when get() is called.
    context.run();
    EXPECT_EQ(timer_wins.get(), 1u);
    EXPECT_EQ(token->pending(), 0u);
    EXPECT_FALSE(token->is_cancelled());

    // The token wins against a long timer once it is cancelled from another thread.
    context.restart();
    auto token_wins = asio::co_spawn(
        context,
        [token]() -> asio::awaitable<std::size_t> {
            // The hour is never waited out: when the token wins, || cancels the timer. If that
            // failed, run() below would block for the hour.
            asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
            auto result = co_await (token->wait() || timer.async_wait(asio::use_awaitable));
            co_return result.index();
        },
        asio::use_future);
    // The coroutine only starts inside run(), which occupies this thread, so the polling and the
    // cancel need a thread of their own.
    std::thread canceller([token] {
        while (token->pending() == 0)
            std::this_thread::sleep_for(1ms);
        token->cancel();
    });
    context.run();
    canceller.join();
    EXPECT_EQ(token_wins.get(), 0u);
}

TEST(CancellationToken, DroppedTokenAbortsItsWaiters) {
    std::atomic<int> calls{0};
    // Starts as a value the test does not expect, so a handler that never ran cannot pass for an
    // aborted one.
    boost::system::error_code seen = asio::error::would_block;
    {
        // The only owner of the token is this block, so leaving it destroys the token with the
        // handler still registered.
        auto token = CancellationToken::create();
        token->async_wait([&](boost::system::error_code ec) {
            // Stored before the atomic increment: a reader that sees calls at 1 also sees this
            // plain write.
            seen = ec;
            ++calls;
        });
    }
    // Without an executor of its own the handler completes on Asio's system executor.
    for (int i = 0; i < 500 && calls == 0; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, asio::error::operation_aborted);
}

TEST(WaitFirst, ReturnsTheFirstCancelledTokenAndUnregistersFromTheOthers) {
    asio::io_context context;
    std::vector<std::shared_ptr<CancellationToken>> tokens{
        CancellationToken::create(), CancellationToken::create(), CancellationToken::create()};
    auto first = asio::co_spawn(context, wait_first(tokens), asio::use_future);
    std::thread canceller([&] {
        while (tokens[2]->pending() == 0)
            std::this_thread::sleep_for(1ms);
        // The coroutine may not get to run until both tokens are cancelled, and the answer must
        // still be 1, the token cancelled first.
        tokens[1]->cancel();
        tokens[2]->cancel();
    });
    context.run();
    canceller.join();
    EXPECT_EQ(first.get(), 1u);
    // Token 0 was never cancelled, so a count of zero means wait_first took its registration back.
    EXPECT_EQ(tokens[0]->pending(), 0u);

    // Already cancelled tokens: the lowest index wins without waiting.
    context.restart();
    auto again = asio::co_spawn(context, wait_first(tokens), asio::use_future);
    context.run();
    EXPECT_EQ(again.get(), 1u);
}

TEST(SwappableSignal, RaisingWakesCurrentWaitersOnceAndArmsAFreshToken) {
    SwappableSignal signal;
    auto before = signal.current();
    EXPECT_EQ(signal.current(), before);  // stable until raised
    EXPECT_FALSE(before->is_cancelled());

    LoopThread loop;
    std::atomic<int> woken{0};
    auto waiter = asio::co_spawn(
        loop.context,
        [&signal, &woken]() -> asio::awaitable<void> {
            // The temporary shared pointer lives until the whole co_await expression ends, so the
            // token stays alive while the coroutine is suspended, even after the signal has moved
            // on.
            co_await signal.current()->wait();
            ++woken;
            // A wait that begins after the raise waits for the next one.
            co_await signal.current()->wait();
            ++woken;
        },
        asio::use_future);
    while (before->pending() == 0)
        std::this_thread::sleep_for(1ms);

    // The fresh token has to be in place before the old one wakes its waiters. Otherwise the
    // coroutine could fetch the cancelled token again and count to 2 after a single raise.
    raise_signal(signal);
    auto after = signal.current();
    EXPECT_TRUE(before->is_cancelled());
    EXPECT_NE(after, before);
    EXPECT_FALSE(after->is_cancelled());
    // A registration on the new token proves the coroutine has passed its first increment and is
    // suspended again, so woken is exactly 1.
    while (after->pending() == 0)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(woken.load(), 1);

    raise_signal(signal);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(woken.load(), 2);
}

TEST(SwappableSignal, ProcessSignalsAreIndependent) {
    auto shutdown = SHUTDOWN_SIGNAL.current();
    auto reload = RELOAD_SIGNAL.current();
    // These signals are shared by the whole process, so this raise replaces the reload token for
    // any later test in the same run too.
    raise_signal(RELOAD_SIGNAL);
    EXPECT_TRUE(reload->is_cancelled());
    EXPECT_FALSE(shutdown->is_cancelled());
    EXPECT_EQ(SHUTDOWN_SIGNAL.current(), shutdown);
}

}  // namespace
}  // namespace tarvex::core
