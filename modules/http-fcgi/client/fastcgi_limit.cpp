#include "modules/http-fcgi/client/fastcgi_limit.hpp"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::http_fcgi {

namespace asio = boost::asio;

FastCgiLimit::FastCgiLimit(std::uint64_t permits)
    : count_(static_cast<std::int64_t>(
          std::min<std::uint64_t>(permits, std::numeric_limits<std::int64_t>::max() / 2))),
      permits_(permits) {}

struct FastCgiLimit::WaitEnd {
    FastCgiLimit& limit;
    std::shared_ptr<Waiter> waiter;
    bool returned = false;
    ~WaitEnd() {
        bool give_back = false;
        {
            std::lock_guard guard(limit.lock_);
            if (!waiter->granted)
                waiter->abandoned = true;  // the release that reaches it passes it on
            else
                give_back = !returned;  // granted to a task that went away meanwhile
            waiter->timer.reset();
        }
        if (give_back)
            limit.release();
    }
};

asio::awaitable<bool> FastCgiLimit::acquire() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) > 0)
        co_return true;
    // Counted as waiting: a permit comes through the queue (or was kept for us already).
    auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    {
        std::lock_guard guard(lock_);
        if (pending_ > 0) {
            --pending_;
            co_return true;
        }
        queue_.push_back(waiter);
    }
    WaitEnd end{*this, waiter};
    waiter->timer->expires_at(asio::steady_timer::time_point::max());
    {
        std::lock_guard guard(lock_);
        if (waiter->granted) {
            end.returned = true;
            co_return true;
        }
    }
    co_await waiter->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard guard(lock_);
    // Cancelled first, the waiter stays queued and still counted (WaitEnd marks it).
    end.returned = waiter->granted;
    co_return waiter->granted;
}

void FastCgiLimit::release() {
    if (count_.fetch_add(1, std::memory_order_acq_rel) >= 0)
        return;  // nobody waits
    grant();
}

void FastCgiLimit::grant() {
    std::unique_lock guard(lock_);
    while (!queue_.empty()) {
        std::shared_ptr<Waiter> next = std::move(queue_.front());
        queue_.pop_front();
        if (next->abandoned) {
            // Its count is settled by this permit, which is released once more.
            guard.unlock();
            if (count_.fetch_add(1, std::memory_order_acq_rel) >= 0)
                return;
            guard.lock();
            continue;
        }
        next->granted = true;
        // Still there: a waiter drops its timer under the lock, and only once it is granted or
        // marked abandoned.
        auto executor = next->timer->get_executor();
        guard.unlock();
        // The timer belongs to the waiter's thread; only that thread touches it.
        asio::post(executor, [next] {
            if (next->timer)
                next->timer->cancel();
        });
        return;
    }
    ++pending_;
}

}  // namespace tarvex::http_fcgi
