#pragma once

// Process-wide records shared by start-up, the listeners and the administration API.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarvex::core {

// A value behind its own read-write lock.
template <typename T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    T get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }
    // Calls read(const T&) under the reader lock.
    template <typename Read>
    decltype(auto) read(Read&& read) const {
        std::shared_lock lock(mutex_);
        return std::forward<Read>(read)(value_);
    }
    // Calls update(T&) under the writer lock.
    template <typename Update>
    decltype(auto) update(Update&& update) {
        std::unique_lock lock(mutex_);
        return std::forward<Update>(update)(value_);
    }

  private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

// A signed counter that every thread changes often and few read: each thread adds to a shard
// of its own (one cache line each), and a read sums the shards. The sum is exact whenever no
// change is under way.
class ShardedCounter {
  public:
    static constexpr std::size_t kShards = 64;

    void fetch_add(std::int64_t n, std::memory_order order = std::memory_order_seq_cst) {
        shards_[shard_index()].value.fetch_add(n, order);
    }
    void fetch_sub(std::int64_t n, std::memory_order order = std::memory_order_seq_cst) {
        shards_[shard_index()].value.fetch_add(-n, order);
    }
    std::int64_t load(std::memory_order order = std::memory_order_seq_cst) const {
        std::int64_t sum = 0;
        for (const Shard& shard : shards_)
            sum += shard.value.load(order);
        return sum;
    }

  private:
    struct alignas(64) Shard {
        std::atomic<std::int64_t> value{0};
    };
    // Threads take shards in the order they first count; past kShards they share.
    static std::size_t shard_index() {
        static std::atomic<std::size_t> next{0};
        thread_local const std::size_t index =
            next.fetch_add(1, std::memory_order_relaxed) % kShards;
        return index;
    }
    Shard shards_[kShards];
};

// The three reload fields, which change together under one lock.
struct ReloadFields {
    std::optional<std::string> last_reload_error;
    std::chrono::system_clock::time_point last_reload_time;
    std::uint64_t active_generation = 0;
};

struct DriftBaseline {
    std::vector<std::filesystem::path> files;
    std::chrono::system_clock::time_point time;
};

struct ServerCounters {
    // When the record was made: start-up makes it before anything else reads it.
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> reloads{0};
    // Last reload error, last reload time and active generation change together.
    Guarded<ReloadFields> reload{ReloadFields{std::nullopt, std::chrono::system_clock::now(), 0}};
    Guarded<std::size_t> primary_threads;
    Guarded<std::string> config_file_hash;
    Guarded<std::chrono::system_clock::time_point> config_file_mtime{
        std::chrono::system_clock::time_point{}};
    Guarded<std::optional<DriftBaseline>> drift_baseline;
    std::atomic<bool> config_drift{false};
    std::atomic<bool> config_drift_hints_enabled{false};
    // The counters below are written on every connection, request or event, from every
    // thread; each has a cache line of its own so that writing one does not slow the others.
    // Every connection task adds one when it starts and subtracts one when it ends.
    alignas(64) std::atomic<std::int64_t> open_connections{0};
    // Every request that reaches request handling or is rejected before it adds one. Sharded:
    // every request of every thread changes it, and the admin API alone reads it.
    ShardedCounter requests_served;
    // Observability events that a full or closed exporter queue refused; grows only.
    alignas(64) std::atomic<std::uint64_t> events_dropped{0};
    // Messages held by all exporter queues: enqueue_event adds one per queued message, each
    // exporter subtracts one per message it takes off its queue. Sharded: every thread that
    // queues events changes it.
    ShardedCounter queue_length;
};

// The process's counters, created with their initial values on first use.
inline ServerCounters& server_counters() {
    static ServerCounters counters;
    return counters;
}

// Counts a connection for as long as it lives.
class OpenConnectionGuard {
  public:
    OpenConnectionGuard() { server_counters().open_connections.fetch_add(1); }
    ~OpenConnectionGuard() { server_counters().open_connections.fetch_sub(1); }
    OpenConnectionGuard(const OpenConnectionGuard&) = delete;
    OpenConnectionGuard& operator=(const OpenConnectionGuard&) = delete;
};

// Called on a primary thread with no arguments (the call does not consume it); the task it
// returns runs there as a local task.
using ListenerTaskFactory = std::function<boost::asio::awaitable<void>()>;
using ListenerTaskFactoryHandle = std::shared_ptr<const ListenerTaskFactory>;

}  // namespace tarvex::core
