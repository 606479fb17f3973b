#pragma once

// Running an operation under a deadline. The operation is started first, so one that completes
// without waiting completes even when the deadline has already passed; otherwise whichever ends
// first wins: an expired deadline cancels the operation.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::http_server {

// The result of `operation`, or none when `timeout` elapsed first (the operation is then
// cancelled and dropped). Without a timeout it simply awaits the operation.
//
// The operation runs as a child coroutine whose cancellation slot a timer's handler triggers;
// no second coroutine waits on the timer, which keeps the cost of an unexpired deadline to one
// spawn and one timer insertion.
template <typename T>
boost::asio::awaitable<std::optional<T>> with_deadline(
    boost::asio::awaitable<T> operation,
    std::optional<std::chrono::steady_clock::duration> timeout) {
    if (!timeout) {
        co_return co_await std::move(operation);
    }
    auto executor = co_await boost::asio::this_coro::executor;
    // Shared with the timer's handler, which may run after this frame is gone (a cancelled
    // wait still completes).
    struct Watch {
        explicit Watch(const boost::asio::any_io_executor& executor) : timer(executor) {}
        boost::asio::steady_timer timer;
        boost::asio::cancellation_signal signal;
        bool expired = false;
    };
    auto watch = std::make_shared<Watch>(executor);
    watch->timer.expires_after(*timeout);
    watch->timer.async_wait([watch](const boost::system::error_code& ec) {
        if (!ec) {
            watch->expired = true;
            watch->signal.emit(boost::asio::cancellation_type::terminal);
        }
    });
    auto completion = boost::asio::bind_cancellation_slot(
        watch->signal.slot(), boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [failure, value] =
        co_await boost::asio::co_spawn(executor, std::move(operation), std::move(completion));
    watch->timer.cancel();
    watch->signal.slot().clear();
    if (watch->expired) {
        co_return std::nullopt;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::optional<T>(std::move(value));
}

}  // namespace tarvex::http_server
