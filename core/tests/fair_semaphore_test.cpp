#include "core/fair_semaphore.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarvex::core {
namespace {

// Waiters get their permits in the order they came, and a waiter whose wait is cancelled
// leaves the queue without taking a permit.
TEST(FairSemaphoreTest, ServesWaitersInArrivalOrderAndDropsCancelledOnes) {
    boost::asio::io_context context(1);
    FairSemaphore semaphore(1);
    std::vector<int> order;
    boost::asio::cancellation_signal cancel_second;
    // The first holder keeps its permit until the gate opens, so that the others queue up.
    boost::asio::steady_timer gate(context, boost::asio::steady_timer::time_point::max());
    auto worker = [&](int id) -> boost::asio::awaitable<void> {
        if (!co_await semaphore.acquire()) {
            order.push_back(-id);
            co_return;
        }
        order.push_back(id);
        if (id == 1) {
            co_await gate.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        co_await boost::asio::post(context, boost::asio::use_awaitable);
        semaphore.release();
    };
    boost::asio::co_spawn(context, worker(1), boost::asio::detached);
    boost::asio::co_spawn(
        context, worker(2),
        boost::asio::bind_cancellation_slot(cancel_second.slot(), boost::asio::detached));
    boost::asio::co_spawn(context, worker(3), boost::asio::detached);
    boost::asio::co_spawn(context, worker(4), boost::asio::detached);
    // Everyone has tried once: 1 holds the permit, 2, 3 and 4 wait in that order.
    context.poll();
    ASSERT_EQ(order, std::vector<int>({1}));
    cancel_second.emit(boost::asio::cancellation_type::all);
    context.poll();
    EXPECT_EQ(order, std::vector<int>({1, -2}));
    gate.cancel();
    context.run();
    EXPECT_EQ(order, std::vector<int>({1, -2, 3, 4}));
}

}  // namespace
}  // namespace tarvex::core
