/*
 * Keeps token buckets in 64 shards picked by key hash and refills them lazily from elapsed time
 * whenever a key is checked. A known key needs only its shard's shared lock plus the bucket's own
 * flag; a new key takes the shard exclusively and may first have to free space. Waiting is a loop
 * of check and timer sleep. No path holds two shard locks at once, which is what keeps purging and
 * eviction across shards free of deadlock.
 */
#include "modules/http-ratelimit/backends/memory/memory_rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modules/http-ratelimit/backends/rate_limit_backend.hpp"

namespace tarvex::http_ratelimit {

namespace {

// Holds a bucket's flag; the critical section is a few floating-point operations.
class BucketGuard {
  public:
    explicit BucketGuard(std::atomic_flag& flag) : flag_(flag) {
        // Another thread can take the flag between the wake-up and the next attempt, hence the
        // loop. The acquire here pairs with the release in the destructor, so the new holder sees
        // the previous holder's token count.
        while (flag_.test_and_set(std::memory_order_acquire)) {
            flag_.wait(true, std::memory_order_relaxed);
        }
    }
    ~BucketGuard() {
        // Clear before notify: a waiter woken while the flag is still set would go back to sleep.
        flag_.clear(std::memory_order_release);
        flag_.notify_one();
    }
    BucketGuard(const BucketGuard&) = delete;
    BucketGuard& operator=(const BucketGuard&) = delete;

  private:
    std::atomic_flag& flag_;
};

constexpr std::int64_t kPurgeEveryNs = 1'000'000'000;

}  // namespace

MemoryRateLimiter::MemoryRateLimiter(std::uint64_t capacity, double refill_per_second,
                                     std::uint64_t bucket_ttl_secs, std::uint64_t max_buckets,
                                     Now now)
    : capacity_(capacity),
      refill_(refill_per_second),
      bucket_ttl_secs_(bucket_ttl_secs),
      max_buckets_(std::max<std::uint64_t>(max_buckets, 1)),
      now_(std::move(now)) {}

std::int64_t MemoryRateLimiter::now_ns() const {
    // An empty now_ selects the steady clock; a supplied function replaces it for refills, idle
    // times and purges, but not for the timer in wait_for_token.
    const Clock::time_point at = now_ ? now_() : Clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::uint64_t MemoryRateLimiter::epoch_seconds(std::int64_t now) const {
    return now <= 0 ? 0 : static_cast<std::uint64_t>(now / 1'000'000'000);
}

MemoryRateLimiter::Shard& MemoryRateLimiter::shard_of(std::string_view key) {
    // The mask works because kShards is a power of two. A hash of 9000 gives 9000 >> 7 = 70, and
    // 70 & 63 = shard 6.
    return shards_[(core::StringHash()(key) >> 7) & (kShards - 1)];
}

bool MemoryRateLimiter::take_token(Bucket& bucket, std::int64_t now) {
    BucketGuard guard(bucket.busy);
    // Threads read the clock before they get the flag, so an older time can arrive after a newer
    // one. It must neither remove tokens nor move last_refill back, or the same interval would be
    // credited twice.
    if (now > bucket.last_refill) {
        const double elapsed = static_cast<double>(now - bucket.last_refill) / 1e9;
        // With capacity 10, 2 tokens per second and 0.5 tokens left, 3 seconds add 6 and give 6.5;
        // taking one leaves 5.5. Long idle times stop at the capacity.
        bucket.tokens = std::min(bucket.tokens + elapsed * refill_, static_cast<double>(capacity_));
        bucket.last_refill = now;
    }
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return true;
    }
    return false;
}

// Projects the refill without storing it. With 0.25 tokens and a rate of 0.5 per second the
// deficit is 0.75, so the answer is 1.5 seconds. Without a positive rate the answer is infinity.
double MemoryRateLimiter::time_until_token(Bucket& bucket, std::int64_t now) {
    BucketGuard guard(bucket.busy);
    const double elapsed =
        now > bucket.last_refill ? static_cast<double>(now - bucket.last_refill) / 1e9 : 0.0;
    const double projected =
        std::min(bucket.tokens + elapsed * refill_, static_cast<double>(capacity_));
    const double deficit = 1 - projected;
    if (deficit <= 0) {
        return 0;
    }
    return refill_ > 0 ? deficit / refill_ : std::numeric_limits<double>::infinity();
}

// May release and retake `held`, so iterators into the shard and earlier lookups are stale when it
// returns.
void MemoryRateLimiter::make_room(Shard& own, std::unique_lock<std::shared_mutex>& held,
                                  std::int64_t now) {
    // First the buckets idle for longer than their TTL, everywhere (at most once a second, so
    // that a map full of live buckets does not walk everything for each new key).
    const std::uint64_t seen_now = epoch_seconds(now);
    std::int64_t last = last_purge_.load(std::memory_order_relaxed);
    // The exchange lets one of several competing threads do the purge; the others go straight to
    // the count.
    if (now - last >= kPurgeEveryNs && last_purge_.compare_exchange_strong(last, now)) {
        // The loop locks every shard, including the caller's, and a shared_mutex must not be
        // locked twice by one thread.
        held.unlock();
        for (Shard& shard : shards_) {
            std::unique_lock write(shard.lock);
            for (auto it = shard.buckets.begin(); it != shard.buckets.end();) {
                const std::uint64_t seen = it->second.last_seen.load(std::memory_order_relaxed);
                // A bucket seen after `now` was read counts as idle for 0 seconds instead of
                // wrapping to a huge unsigned value. With a TTL of 600, a bucket last seen at 1000
                // goes from second 1601 on.
                const std::uint64_t idle = seen_now > seen ? seen_now - seen : 0;
                if (idle > bucket_ttl_secs_) {
                    it = shard.buckets.erase(it);
                    count_.fetch_sub(1, std::memory_order_relaxed);
                } else {
                    ++it;
                }
            }
        }
        held.lock();
    }
    if (count_.load(std::memory_order_relaxed) < max_buckets_) {
        return;
    }
    // Then the least recently seen bucket of the new key's own shard, or of the first shard
    // that has one.
    auto evict_from = [&](Shard& shard) {
        // A linear scan of the shard for the smallest last_seen; the result is end() only when the
        // shard is empty.
        auto oldest = shard.buckets.end();
        for (auto it = shard.buckets.begin(); it != shard.buckets.end(); ++it) {
            if (oldest == shard.buckets.end() ||
                it->second.last_seen.load(std::memory_order_relaxed) <
                    oldest->second.last_seen.load(std::memory_order_relaxed)) {
                oldest = it;
            }
        }
        if (oldest == shard.buckets.end()) {
            return false;
        }
        shard.buckets.erase(oldest);
        count_.fetch_sub(1, std::memory_order_relaxed);
        // Raised only for evictions, not for buckets purged by TTL.
        evicted_.store(true, std::memory_order_relaxed);
        return true;
    };
    if (evict_from(own)) {
        return;
    }
    // The own shard had nothing to evict. Its lock is given up before others are taken, since two
    // threads holding one shard each and wanting the other's would block forever.
    held.unlock();
    for (Shard& shard : shards_) {
        if (&shard == &own) {
            continue;
        }
        std::unique_lock write(shard.lock);
        if (evict_from(shard)) {
            break;
        }
    }
    held.lock();
}

bool MemoryRateLimiter::take_eviction_notice() {
    // Read first: every request asks, and a write would bounce the line between threads.
    return evicted_.load(std::memory_order_relaxed) &&
           evicted_.exchange(false, std::memory_order_relaxed);
}

std::optional<RateLimitDecision> MemoryRateLimiter::try_check(std::string_view key) {
    return check(key);
}

RateLimitDecision MemoryRateLimiter::check(std::string_view key) {
    const std::int64_t now = now_ns();
    Shard& shard = shard_of(key);
    {
        // The shared lock is enough to change an existing bucket: last_seen is atomic, the tokens
        // are covered by the bucket's flag, and erasing needs the exclusive lock.
        std::shared_lock read(shard.lock);
        if (auto it = shard.buckets.find(key); it != shard.buckets.end()) {
            Bucket& bucket = it->second;
            bucket.last_seen.store(epoch_seconds(now), std::memory_order_relaxed);
            if (take_token(bucket, now)) {
                return {true, 0};
            }
            return {false, time_until_token(bucket, now)};
        }
    }
    std::unique_lock write(shard.lock);
    // Another thread may have added the key between the two locks, so it is looked up again.
    auto it = shard.buckets.find(key);
    if (it == shard.buckets.end()) {
        if (count_.load(std::memory_order_relaxed) >= max_buckets_) {
            make_room(shard, write, now);
        }
        // make_room may have dropped the lock, so the key can exist by now. try_emplace then keeps
        // the existing bucket, and the count rises only for a real insertion.
        auto [placed, inserted] = shard.buckets.try_emplace(
            std::string(key), static_cast<double>(capacity_), now, epoch_seconds(now));
        it = placed;
        if (inserted) {
            count_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    Bucket& bucket = it->second;
    bucket.last_seen.store(epoch_seconds(now), std::memory_order_relaxed);
    if (take_token(bucket, now)) {
        return {true, 0};
    }
    return {false, time_until_token(bucket, now)};
}

// The key is taken by value because it is used again after each suspension. Waiters are not
// queued: after the sleep another request may have taken the token, and the loop waits again.
boost::asio::awaitable<bool> MemoryRateLimiter::wait_for_token(std::string key) {
    bool waited = false;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        const RateLimitDecision decision = check(key);
        if (decision.allowed) {
            co_return waited;
        }
        waited = true;
        // A refusal can carry 0 seconds when another thread refills the bucket between take_token
        // and time_until_token; the check is then repeated at once.
        if (decision.retry_after_secs > 0) {
            // The cap of one day also handles infinity, which could not be converted to an
            // integer. A bucket that never refills is thus checked again daily.
            const double capped = std::min(decision.retry_after_secs, 86400.0);
            timer.expires_after(std::chrono::nanoseconds(static_cast<std::int64_t>(capped * 1e9)));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }
}

}  // namespace tarvex::http_ratelimit
