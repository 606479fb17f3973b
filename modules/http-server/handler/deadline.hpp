#pragma once

// Running an operation under a deadline. The operation is started first, so one that completes
// without waiting completes even when the deadline has already passed; otherwise whichever ends
// first wins and the other is cancelled.

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::http_server {

// The result of `operation`, or none when `timeout` elapsed first (the operation is then
// cancelled and dropped). Without a timeout it simply awaits the operation.
template <typename T>
boost::asio::awaitable<std::optional<T>> with_deadline(
    boost::asio::awaitable<T> operation,
    std::optional<std::chrono::steady_clock::duration> timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!timeout) {
        co_return co_await std::move(operation);
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(*timeout);
    // The timer's cancellation is its normal end: as_tuple keeps it from being thrown.
    auto winner = co_await (std::move(operation) ||
                            timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (winner.index() == 0) {
        co_return std::move(std::get<0>(winner));
    }
    co_return std::nullopt;
}

}  // namespace tarvex::http_server
