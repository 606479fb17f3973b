#pragma once

// A fair counting semaphore for the FastCGI connection limits, taken and given back by every
// request from any thread. Without a waiter both ways are one atomic operation, so the
// process-wide limit costs no lock on the common path; waiters queue in arrival order behind
// a lock and park on a timer of their own thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarvex::http_fcgi {

class FastCgiLimit {
  public:
    explicit FastCgiLimit(std::uint64_t permits);

    std::uint64_t permits() const noexcept { return permits_; }

    // True with a permit held; false when the wait was cancelled (the request went away).
    boost::asio::awaitable<bool> acquire();
    // A free permit taken without waiting, when there is one and nobody waits: the common
    // case, which then costs no coroutine of its own.
    bool try_acquire() noexcept {
        std::int64_t free = count_.load(std::memory_order_relaxed);
        while (free > 0) {
            if (count_.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed))
                return true;
        }
        return false;
    }
    void release();

  private:
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& executor)
            : timer(std::in_place, executor) {}
        // Dropped (on its thread) once the wait is over: a waiter left in the queue must not
        // keep an object of an event loop that may be gone before the limit.
        std::optional<boost::asio::steady_timer> timer;
        bool granted = false;    // under the lock
        bool abandoned = false;  // under the lock: gone before a permit came
    };
    // Ends a wait, also when the waiting task is destroyed without finishing it.
    struct WaitEnd;

    // Hands a released permit to the first waiter, or keeps it for one about to queue.
    void grant();

    // Free permits less the requests counted as waiting; below zero while requests wait.
    std::atomic<std::int64_t> count_;
    const std::uint64_t permits_;
    std::mutex lock_;
    std::deque<std::shared_ptr<Waiter>> queue_;
    // Permits released for waiters that were counted but had not queued yet.
    std::int64_t pending_ = 0;
};

}  // namespace tarvex::http_fcgi
