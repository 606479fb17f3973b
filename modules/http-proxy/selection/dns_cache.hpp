#pragma once

// A process-wide cache of DNS answers already turned into backends, keyed by the name asked
// and the servers asked: exactly one caller resolves a missing or expired entry, the others wait
// for it (no value yet) or keep the stale value (expired), and the cache stays below its bound.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::http_proxy::selection {

inline std::atomic<std::uint64_t> DNS_CACHE_HITS{0};
inline std::atomic<std::uint64_t> DNS_CACHE_MISSES{0};
inline constexpr std::size_t DNS_CACHE_MAX_ENTRIES = 10000;

// Wakes every task registered at the moment of the broadcast.
class DnsWake {
  public:
    void add(std::shared_ptr<boost::asio::steady_timer> timer) {
        std::lock_guard lock(mutex_);
        timers_.push_back(std::move(timer));
    }
    void broadcast() {
        std::vector<std::shared_ptr<boost::asio::steady_timer>> timers;
        {
            std::lock_guard lock(mutex_);
            timers.swap(timers_);
        }
        for (auto& t : timers)
            boost::asio::post(t->get_executor(), [t] { t->cancel(); });
    }

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> timers_;
};

template <typename Value>
class DnsCache {
  public:
    using Clock = std::chrono::steady_clock;

    enum class GetStatus { Hit, Resolve, Failed };
    struct GetResult {
        GetStatus status;
        Value value{};
    };

    // A value still valid, shared instead of copied and found without waiting; null when the
    // entry is missing or expired (the caller then goes through get, which refreshes).
    std::shared_ptr<const Value> fresh(const std::string& key) const {
        const Shard& shard = shard_for(key);
        std::shared_ptr<const Value> out;
        std::shared_lock lock(shard.mutex);
        auto it = shard.map.find(key);
        if (it == shard.map.end())
            return out;
        const Entry& entry = *it->second;
        std::lock_guard entry_lock(entry.mutex);
        if (entry.value && Clock::now() < entry.expires_at)
            out = entry.value;
        return out;
    }

    // Hit: a value (maybe stale). Resolve: the caller looks the name up and then calls store or
    // fail. Failed: a first lookup that this caller waited for failed; it gets nothing now.
    boost::asio::awaitable<GetResult> get(const std::string& key) {
        for (;;) {
            std::shared_ptr<boost::asio::steady_timer> timer;
            std::uint64_t failures_before = 0;
            std::shared_ptr<Entry> waited;
            {
                Shard& shard = shard_for(key);
                std::shared_ptr<Entry> entry;
                {
                    std::shared_lock lock(shard.mutex);
                    if (auto it = shard.map.find(key); it != shard.map.end())
                        entry = it->second;
                }
                if (!entry) {
                    std::unique_lock lock(shard.mutex);
                    auto& slot = shard.map[key];
                    if (!slot)
                        slot = std::make_shared<Entry>();
                    entry = slot;
                }
                std::shared_lock lock(shard.mutex);
                std::lock_guard entry_lock(entry->mutex);
                const auto now = Clock::now();
                const bool expired = !entry->value || now >= entry->expires_at;
                if (!expired)
                    co_return GetResult{GetStatus::Hit, *entry->value};
                const bool was = entry->refreshing.exchange(true);
                if (!was)
                    co_return GetResult{GetStatus::Resolve, {}};
                if (entry->value)
                    co_return GetResult{GetStatus::Hit, *entry->value};
                failures_before = entry->failures;
                timer = std::make_shared<boost::asio::steady_timer>(
                    co_await boost::asio::this_coro::executor);
                // A late wake costs at most this long.
                timer->expires_after(std::chrono::seconds(1));
                entry->wake->add(timer);
                waited = entry;
            }
            boost::system::error_code ec;
            co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            {
                std::lock_guard entry_lock(waited->mutex);
                if (!waited->value && waited->failures != failures_before)
                    co_return GetResult{GetStatus::Failed, {}};
            }
        }
    }

    void store(const std::string& key, Value value, Clock::duration remaining) {
        if (size() >= DNS_CACHE_MAX_ENTRIES) {
            purge();
            if (size() >= DNS_CACHE_MAX_ENTRIES)
                evict_one();
        }
        Shard& shard = shard_for(key);
        std::shared_ptr<Entry> entry;
        {
            std::unique_lock lock(shard.mutex);
            auto& slot = shard.map[key];
            if (!slot)
                slot = std::make_shared<Entry>();
            entry = slot;
            std::lock_guard entry_lock(entry->mutex);
            entry->value = std::make_shared<const Value>(std::move(value));
            entry->expires_at = Clock::now() + std::max(remaining, Clock::duration::zero());
            entry->refreshing.store(false);
        }
        entry->wake->broadcast();
    }

    // A lookup that found nothing: a first lookup lets go of its mark and its waiters get
    // nothing this time; an expired value stays marked and is served stale until purged.
    void fail(const std::string& key) {
        Shard& shard = shard_for(key);
        std::shared_ptr<Entry> entry;
        {
            std::unique_lock lock(shard.mutex);
            auto it = shard.map.find(key);
            if (it == shard.map.end())
                return;
            entry = it->second;
            std::lock_guard entry_lock(entry->mutex);
            if (entry->value)
                return;
            ++entry->failures;
            entry->refreshing.store(false);
        }
        entry->wake->broadcast();
    }

    void purge() {
        const auto now = Clock::now();
        for (Shard& shard : shards_) {
            std::vector<std::shared_ptr<Entry>> dropped;
            {
                std::unique_lock lock(shard.mutex);
                for (auto it = shard.map.begin(); it != shard.map.end();) {
                    bool drop;
                    {
                        std::lock_guard entry_lock(it->second->mutex);
                        drop = !it->second->value || it->second->expires_at <= now;
                    }
                    if (drop) {
                        dropped.push_back(it->second);
                        it = shard.map.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            for (auto& e : dropped)
                e->wake->broadcast();
        }
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (const Shard& shard : shards_) {
            std::shared_lock lock(shard.mutex);
            n += shard.map.size();
        }
        return n;
    }

    // Remaining validity of every entry with a value (for the TTL gauges).
    std::vector<Clock::duration> remaining() const {
        std::vector<Clock::duration> out;
        const auto now = Clock::now();
        for (const Shard& shard : shards_) {
            std::shared_lock lock(shard.mutex);
            for (const auto& [k, e] : shard.map) {
                std::lock_guard entry_lock(e->mutex);
                if (e->value)
                    out.push_back(e->expires_at > now ? e->expires_at - now
                                                      : Clock::duration::zero());
            }
        }
        return out;
    }

    void clear() {
        for (Shard& shard : shards_) {
            std::unique_lock lock(shard.mutex);
            shard.map.clear();
        }
    }

  private:
    struct Entry {
        mutable std::mutex mutex;
        std::shared_ptr<const Value> value;
        Clock::time_point expires_at{};
        std::atomic<bool> refreshing{false};
        std::uint64_t failures = 0;
        std::shared_ptr<DnsWake> wake = std::make_shared<DnsWake>();
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<Entry>> map;
    };
    static constexpr std::size_t shard_count = 16;

    Shard& shard_for(const std::string& key) {
        return shards_[std::hash<std::string>{}(key) % shard_count];
    }
    const Shard& shard_for(const std::string& key) const {
        return shards_[std::hash<std::string>{}(key) % shard_count];
    }

    void evict_one() {
        const auto now = Clock::now();
        Shard* victim_shard = nullptr;
        std::string victim;
        std::optional<Clock::time_point> earliest;
        for (Shard& shard : shards_) {
            std::shared_lock lock(shard.mutex);
            for (const auto& [k, e] : shard.map) {
                std::lock_guard entry_lock(e->mutex);
                const auto at = e->value ? e->expires_at : now;
                if (!earliest || at < *earliest) {
                    earliest = at;
                    victim = k;
                    victim_shard = &shard;
                }
            }
        }
        if (!victim_shard)
            return;
        std::shared_ptr<Entry> dropped;
        {
            std::unique_lock lock(victim_shard->mutex);
            auto it = victim_shard->map.find(victim);
            if (it == victim_shard->map.end())
                return;
            dropped = it->second;
            victim_shard->map.erase(it);
        }
        dropped->wake->broadcast();
    }

    std::array<Shard, shard_count> shards_;
};

}  // namespace tarvex::http_proxy::selection
