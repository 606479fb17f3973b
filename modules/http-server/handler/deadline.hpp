#pragma once

// Running an operation under a deadline. The operation is started first, so one that completes
// without waiting completes even when the deadline has already passed; otherwise whichever ends
// first wins: an expired deadline cancels the operation.

#include <chrono>
#include <cstdint>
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

#include "modules/http-server/handler/recycled_frames.hpp"

namespace tarvex::http_server {

// A request deadline that needs no coroutine of its own. The coroutine that runs request
// handling was spawned with `slot()` bound, so emitting the signal cancels whatever that
// coroutine awaits; `with_deadline` then runs the operation inline instead of spawning it.
// Requests under one object run one at a time (an HTTP/1 connection's).
//
// The timer is armed lazily: a later deadline is only recorded, and when the timer fires before
// it, it re-arms itself for the recorded time. A keep-alive connection serving many requests thus
// touches its timer about once per time-out, not once per request.
class RequestDeadline : public std::enable_shared_from_this<RequestDeadline> {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RequestDeadline(const boost::asio::any_io_executor& executor)
        : timer_(executor), signal_(&own_signal_) {}
    // Emits `signal` instead, for a coroutine spawned with that signal's slot already bound
    // (which must stay alive until `close()`).
    RequestDeadline(const boost::asio::any_io_executor& executor,
                    boost::asio::cancellation_signal& signal)
        : timer_(executor), signal_(&signal) {}

    // The slot to bind to the spawn of the coroutine that runs the requests.
    boost::asio::cancellation_slot slot() { return signal_->slot(); }

    // No further expiry; lets go of the pending wait (call when the connection ends).
    void close() {
        closed_ = true;
        armed_ = false;
        timer_.cancel();
    }

    // Closes the deadline when it goes out of scope, however the scope ends.
    struct CloseOnExit {
        RequestDeadline& deadline;
        ~CloseOnExit() { deadline.close(); }
    };

    // False while a deadline is running (a nested deadline takes the spawning path).
    bool available() const noexcept { return !armed_ && !closed_; }

    void arm(Clock::time_point deadline) {
        deadline_ = deadline;
        armed_ = true;
        expired_ = false;
        if (!waiting_ || timer_.expiry() > deadline) {
            wait();
        }
    }

    // Cancels what the requests' coroutine awaits now, for a reason of the connection's (its
    // client went away); an armed deadline does not take it for its expiry.
    void cancel_now() { signal_->emit(boost::asio::cancellation_type::terminal); }

    // Ends the running deadline; true when it expired (the signal was emitted).
    bool disarm() noexcept {
        armed_ = false;
        return expired_;
    }

  private:
    void wait() {
        // Setting the expiry cancels a pending wait, whose handler then sees a stale generation.
        timer_.expires_at(deadline_);
        waiting_ = true;
        timer_.async_wait([self = shared_from_this(),
                           generation = ++generation_](const boost::system::error_code& ec) {
            if (generation != self->generation_) {
                return;
            }
            self->waiting_ = false;
            if (ec || !self->armed_ || self->closed_) {
                return;
            }
            if (Clock::now() < self->deadline_) {
                self->wait();
                return;
            }
            self->expired_ = true;
            self->armed_ = false;
            self->signal_->emit(boost::asio::cancellation_type::terminal);
        });
    }

    boost::asio::steady_timer timer_;
    boost::asio::cancellation_signal own_signal_;
    boost::asio::cancellation_signal* signal_;
    Clock::time_point deadline_{};
    std::uint64_t generation_ = 0;
    bool armed_ = false;
    bool expired_ = false;
    bool waiting_ = false;
    bool closed_ = false;
};

}  // namespace tarvex::http_server

// Requests run under a deadline all pass through this coroutine: its frames are kept per thread.
template <typename T>
struct std::coroutine_traits<boost::asio::awaitable<std::optional<T>>, boost::asio::awaitable<T>,
                             std::optional<std::chrono::steady_clock::duration>,
                             tarvex::http_server::RequestDeadline*>
    : tarvex::http_server::RecycledCoroutine<std::optional<T>, boost::asio::awaitable<T>,
                                             std::optional<std::chrono::steady_clock::duration>,
                                             tarvex::http_server::RequestDeadline*> {};

namespace tarvex::http_server {

// The result of `operation`, or none when `timeout` elapsed first (the operation is then
// cancelled and dropped). Without a timeout it simply awaits the operation.
//
// The operation runs as a child coroutine whose cancellation slot a timer's handler triggers;
// no second coroutine waits on the timer, which keeps the cost of an unexpired deadline to one
// spawn and one timer insertion.
//
// With a `RequestDeadline` of the calling coroutine (see above) the operation runs inline and
// the deadline only records its time, which costs no spawn at all.
template <typename T>
boost::asio::awaitable<std::optional<T>> with_deadline(
    boost::asio::awaitable<T> operation, std::optional<std::chrono::steady_clock::duration> timeout,
    RequestDeadline* deadline = nullptr) {
    if (!timeout) {
        co_return co_await std::move(operation);
    }
    if (deadline && deadline->available()) {
        deadline->arm(RequestDeadline::Clock::now() + *timeout);
        std::optional<T> value;
        std::exception_ptr failure;
        try {
            value.emplace(co_await std::move(operation));
        } catch (...) {
            failure = std::current_exception();
        }
        if (deadline->disarm()) {
            // The cancellation was ours: the coroutine goes on uncancelled.
            co_await boost::asio::this_coro::reset_cancellation_state();
            co_return std::nullopt;
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return value;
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
