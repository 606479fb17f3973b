#pragma once

// Token buckets inside the process, one per client key. The map is bounded by max_buckets:
// when it is full, buckets idle for longer than their TTL go first, and when none is idle the
// least recently seen bucket of the new key's shard makes room, so a new client is always
// served. Nothing runs in the background.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/server_configuration.hpp"

namespace tarvex::http_ratelimit {

struct RateLimitDecision;

class MemoryRateLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    MemoryRateLimiter(std::uint64_t capacity, double refill_per_second,
                      std::uint64_t bucket_ttl_secs, std::uint64_t max_buckets, Now now = {});

    // Takes one token; refused with the seconds until one is there.
    RateLimitDecision check(std::string_view key);
    // check without a bucket to spare: none when the key is new and the map cannot take it
    // (never, as the map evicts; kept for callers that report capacity).
    std::optional<RateLimitDecision> try_check(std::string_view key);
    // Waits until a token can be taken and takes it; true when it had to wait.
    boost::asio::awaitable<bool> wait_for_token(std::string key);

    std::uint64_t capacity() const noexcept { return capacity_; }
    std::size_t size() const noexcept { return count_.load(std::memory_order_relaxed); }
    // True once since the last call when a new key had to evict a bucket in use: the stage
    // writes its at-capacity warning then (at most once a minute).
    bool take_eviction_notice();

  private:
    static constexpr std::size_t kShards = 64;
    struct Bucket {
        double tokens = 0;
        std::int64_t last_refill = 0;             // steady-clock nanoseconds
        std::atomic<std::uint64_t> last_seen{0};  // seconds since the epoch below
        std::atomic_flag busy = ATOMIC_FLAG_INIT;

        Bucket(double full, std::int64_t now, std::uint64_t seen)
            : tokens(full), last_refill(now), last_seen(seen) {}
    };
    struct Shard {
        std::shared_mutex lock;
        std::unordered_map<std::string, Bucket, core::StringHash, core::StringEq> buckets;
    };

    std::int64_t now_ns() const;
    std::uint64_t epoch_seconds(std::int64_t now) const;
    Shard& shard_of(std::string_view key);
    // Under the shard's lock (either kind): the bucket's own flag serialises the change.
    bool take_token(Bucket& bucket, std::int64_t now);
    double time_until_token(Bucket& bucket, std::int64_t now);
    // Makes room for one more key in `shard` (held exclusively by the caller).
    void make_room(Shard& shard, std::unique_lock<std::shared_mutex>& held, std::int64_t now);

    std::uint64_t capacity_;
    double refill_;
    std::uint64_t bucket_ttl_secs_;
    std::uint64_t max_buckets_;
    Now now_;
    std::array<Shard, kShards> shards_;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::int64_t> last_purge_{0};
    std::atomic<bool> evicted_{false};
};

}  // namespace tarvex::http_ratelimit
