/*
 * Lets coroutines queue for a lock by key while their threads stay free for other work. acquire
 * finds or creates the key's mutex under the map's own std::mutex and awaits it only after
 * releasing that, so waiting for one key doesn't hold up lookups of another. The returned guard
 * calls unlock when released or destroyed, which passes ownership to the oldest waiter.
 */
#include "modules/tls-acme/provision/keyed_lock.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::tls_acme {

boost::asio::awaitable<void> AsyncMutex::lock() {
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(mutex_);
        if (!held_) {
            held_ = true;
            co_return;
        }
        // Shared by the queue and this coroutine, so the flag can still be read after unlock has
        // popped the entry.
        waiters_.push_back(waiter);
    }
    // The holder hands the mutex over by setting `granted`; waiters look every few
    // milliseconds, which keeps the hand-over free of cross-thread timer cancellation.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (waiter->granted) {
                co_return;
            }
        }
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

void AsyncMutex::unlock() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    // held_ stays true through the hand-over, so a newcomer queues instead of overtaking the
    // granted waiter.
    waiters_.front()->granted = true;
    waiters_.pop_front();
}

boost::asio::awaitable<KeyedLockGuard> KeyedLockMap::acquire(const std::string& key) {
    std::shared_ptr<AsyncMutex> entry;
    {
        std::lock_guard lock(mutex_);
        auto& slot = entries_[key];
        if (!slot) {
            slot = std::make_shared<AsyncMutex>();
        }
        entry = slot;
    }
    co_await entry->lock();
    co_return KeyedLockGuard(std::move(entry));
}

KeyedLockMap& certificate_domain_locks() {
    static KeyedLockMap map;
    return map;
}

KeyedLockMap& account_key_locks() {
    static KeyedLockMap map;
    return map;
}

std::vector<std::string> normalised_domain_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (std::string name : names) {
        if (name.size() >= 2 && name.starts_with("*.")) {
            name.erase(0, 2);
        }
        while (!name.empty() && name.back() == '.') {
            name.pop_back();
        }
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        out.push_back(std::move(name));
    }
    // unique drops only adjacent duplicates, so sorting comes first: "*.B.example.", "a.example"
    // and "b.example" become "a.example" and "b.example".
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace tarvex::tls_acme
