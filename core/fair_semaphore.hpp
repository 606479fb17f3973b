#pragma once

// A fair counting semaphore for coroutines: permits go to waiters in the order they came.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::core {

// A fair counting semaphore for coroutines on any thread. A waiter parks on a timer of its
// own executor that never expires; a release grants the permit to the first waiter and
// cancels its timer on that executor. A waiter whose own wait is cancelled (its request went
// away) before a permit came leaves the queue.
class FairSemaphore {
  public:
    explicit FairSemaphore(std::uint64_t permits) : available_(permits), permits_(permits) {}

    std::uint64_t permits() const noexcept { return permits_; }

    // Takes a permit when one is free and nobody waits, without suspending.
    bool try_acquire() {
        std::lock_guard guard(lock_);
        if (available_ > 0 && queue_.empty()) {
            --available_;
            return true;
        }
        return false;
    }

    // True with a permit held; false when the wait was cancelled.
    boost::asio::awaitable<bool> acquire() {
        auto executor = co_await boost::asio::this_coro::executor;
        auto waiter = std::make_shared<Waiter>(executor);
        {
            std::lock_guard guard(lock_);
            if (available_ > 0 && queue_.empty()) {
                --available_;
                co_return true;
            }
            queue_.push_back(waiter);
        }
        waiter->timer.expires_at(boost::asio::steady_timer::time_point::max());
        {
            std::lock_guard guard(lock_);
            if (waiter->granted) {
                co_return true;
            }
        }
        co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        std::unique_lock guard(lock_);
        if (waiter->granted) {
            co_return true;
        }
        // Cancelled before a permit came: leave the queue.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (*it == waiter) {
                queue_.erase(it);
                break;
            }
        }
        co_return false;
    }

    void release() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard guard(lock_);
            if (queue_.empty()) {
                ++available_;
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
            next->granted = true;
        }
        // The timer belongs to the waiter's thread; only that thread touches it.
        boost::asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
    }

  private:
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& executor) : timer(executor) {}
        boost::asio::steady_timer timer;
        bool granted = false;  // under the semaphore's lock
    };

    std::mutex lock_;
    std::uint64_t available_;
    const std::uint64_t permits_;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace tarvex::core
