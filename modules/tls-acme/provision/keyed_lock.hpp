#pragma once

// Process-wide asynchronous mutexes by key: provisionings of one certificate, or creations of
// one account, wait for each other without holding a thread.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

namespace tarvex::tls_acme {

class AsyncMutex {
  public:
    boost::asio::awaitable<void> lock();
    void unlock();

  private:
    struct Waiter {
        bool granted = false;
    };
    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

class KeyedLockGuard {
  public:
    KeyedLockGuard() = default;
    explicit KeyedLockGuard(std::shared_ptr<AsyncMutex> mutex) : mutex_(std::move(mutex)) {}
    KeyedLockGuard(KeyedLockGuard&& other) noexcept : mutex_(std::move(other.mutex_)) {}
    KeyedLockGuard& operator=(KeyedLockGuard&& other) noexcept {
        if (this != &other) {
            release();
            mutex_ = std::move(other.mutex_);
        }
        return *this;
    }
    ~KeyedLockGuard() { release(); }
    void release() {
        if (mutex_) {
            mutex_->unlock();
            mutex_.reset();
        }
    }

  private:
    std::shared_ptr<AsyncMutex> mutex_;
};

class KeyedLockMap {
  public:
    // Entries are made on first use of a key and kept for the process's life.
    boost::asio::awaitable<KeyedLockGuard> acquire(const std::string& key);

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<AsyncMutex>> entries_;
};

// Keyed by normalised domain name, and by account cache key.
KeyedLockMap& certificate_domain_locks();
KeyedLockMap& account_key_locks();

// One leading "*." dropped, trailing dots dropped, ASCII lower case; sorted, no duplicates.
std::vector<std::string> normalised_domain_names(const std::vector<std::string>& names);

}  // namespace tarvex::tls_acme
