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
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    {
        std::lock_guard guard(lock_);
        if (waiter->granted)
            co_return true;
    }
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard guard(lock_);
    if (waiter->granted)
        co_return true;
    // Cancelled first. The waiter stays queued and still counted: the release that reaches it
    // passes its permit on.
    waiter->abandoned = true;
    co_return false;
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
        guard.unlock();
        // The timer belongs to the waiter's thread; only that thread touches it.
        asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
        return;
    }
    ++pending_;
}

}  // namespace tarvex::http_fcgi
