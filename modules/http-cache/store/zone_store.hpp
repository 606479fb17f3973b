#pragma once

// One cache zone: a bounded store of entries split into shards, each under a read-write lock,
// with the vary rules and variant keys of every base key and the in-flight fetches that
// coalesce misses. Lookups mark an entry as used under the read lock (a flag, as the SIEVE
// eviction policy needs), so hits never take a write lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "modules/http-cache/policy/cache_control.hpp"
#include "types/http/header_map.hpp"

namespace tarvex::http_cache {

class ZonePersistence;

// Immutable bytes held at their exact size: a string's terminator would round a 1 KB body up
// to the allocator's next size class.
class StoredBytes {
  public:
    explicit StoredBytes(std::string_view bytes)
        : data_(std::make_unique_for_overwrite<char[]>(bytes.size())), size_(bytes.size()) {
        std::memcpy(data_.get(), bytes.data(), bytes.size());
    }
    std::string_view view() const noexcept { return {data_.get(), size_}; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

struct CacheEntry {
    std::string base_key;
    VaryRule vary;
    std::vector<CacheTag> tags;
    std::string request_path;
    std::string host;
    std::optional<std::string> private_identity;
    std::chrono::steady_clock::time_point stored_at;
    // Lifetimes in seconds; the heuristic one may carry a fraction.
    double ttl = 0;
    std::optional<Seconds> stale_while_revalidate;
    std::optional<Seconds> stale_if_error;
    std::shared_ptr<const http::HeaderMap> headers;
    std::shared_ptr<const std::vector<std::string>> lsc_cookies;
    std::shared_ptr<const StoredBytes> body;
    std::uint64_t reserved = 0;
    std::uint16_t status = 200;
    bool private_ = false;
    bool must_revalidate = false;

    // The validators are the stored ETag and Last-Modified fields themselves.
    std::optional<std::string_view> etag() const noexcept {
        return headers ? headers->find("etag") : std::nullopt;
    }
    std::optional<std::string_view> last_modified() const noexcept {
        return headers ? headers->find("last-modified") : std::nullopt;
    }

    // Seconds since stored (0 when stored_at lies ahead).
    double age_at(std::chrono::steady_clock::time_point now) const noexcept;
    bool expired_at(std::chrono::steady_clock::time_point now) const noexcept;
};

using EntryPtr = std::shared_ptr<const CacheEntry>;

// Entries that left through capacity or replacement during one insert.
struct EvictionBatch {
    std::uint64_t count = 0;
    std::vector<std::string> base_keys;
};

// A wake-up for the followers of one in-flight fetch. Each waiter waits on a timer of its own
// executor; the wake posts to that executor, so waiters on other threads never race the timer.
class InFlightFetch {
  public:
    // Waits until woken or until `deadline`; true when woken. A wake that came before the wait
    // counts at once. Dropping the waiting coroutine drops its wait.
    boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);
    void wake_all();

  private:
    struct Waiter {
        explicit Waiter(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
        boost::asio::steady_timer timer;
        std::atomic<bool> woken{false};
    };
    std::mutex mutex_;
    bool woken_ = false;
    std::vector<std::weak_ptr<Waiter>> waiters_;
};

// The variant keys stored under one base key. Most base keys have a single variant: it is held
// inline, as what follows the base key when it starts with it (short enough to need no
// allocation), and a set is made only once a second one arrives.
class VariantKeySet {
  public:
    void insert(std::string_view base_key, const std::string& key);
    void erase(std::string_view base_key, const std::string& key);
    bool empty() const noexcept { return !has_one_ && !many_; }
    // Every key of the set, in no particular order.
    std::vector<std::string> keys(std::string_view base_key) const;

  private:
    bool holds_one(std::string_view base_key, std::string_view key) const noexcept;

    std::string one_;
    bool one_is_suffix_ = false;
    bool has_one_ = false;
    std::unique_ptr<std::unordered_set<std::string>> many_;
};

class ZoneStore : public std::enable_shared_from_this<ZoneStore> {
  public:
    static constexpr std::size_t shard_count = 16;
    static constexpr std::size_t max_vary_rules = 64;

    explicit ZoneStore(std::string label, std::uint64_t capacity = 1024);

    const std::string& label() const noexcept { return label_; }

    EntryPtr get(const std::string& key);
    // Inserts (replacing a resident entry of the key), evicting for capacity into `batch`.
    void insert(const std::string& key, EntryPtr entry, EvictionBatch& batch);
    // Replaces only a resident entry; false (nothing changed) otherwise.
    bool replace(const std::string& key, EntryPtr entry, EvictionBatch& batch);
    // Replaces only while the resident entry is still `expected`.
    bool replace_if(const std::string& key, const EntryPtr& expected, EntryPtr entry);
    EntryPtr remove(const std::string& key);
    // Removes only while the resident entry is still `expected` (any entry when it is null).
    EntryPtr remove_if(const std::string& key, const EntryPtr& expected);
    // Copies of every resident (key, entry), taken shard by shard.
    std::vector<std::pair<std::string, EntryPtr>> snapshot() const;

    void set_capacity(std::uint64_t capacity);
    std::uint64_t max_entries() const noexcept { return max_entries_.load(); }
    std::uint64_t entry_count() const;

    // The vary rules of a base key (none when unknown).
    std::shared_ptr<const std::vector<ScopedVaryRule>> vary_rules(
        const std::string& base_key) const;
    void add_vary_rule(const std::string& base_key, const ScopedVaryRule& rule);
    void add_variant_key(const std::string& base_key, const std::string& variant_key);
    void forget_vary_rules(const std::string& base_key);
    // The keys stored under a base key now (none when it has none).
    std::vector<std::string> variant_keys(const std::string& base_key) const;

    // Leader (true) or follower of the fetch under `key`.
    std::pair<bool, std::shared_ptr<InFlightFetch>> acquire_in_flight(const std::string& key);
    void release_in_flight(const std::string& key);
    std::uint64_t in_flight_count() const noexcept { return in_flight_count_.load(); }

    std::uint64_t take_expired_pending() noexcept { return expired_pending_.exchange(0); }
    // Removes expired entries; returns their keys.
    std::vector<std::string> sweep(std::chrono::steady_clock::time_point now);

    // Set once, after the restore, before the zone is published.
    std::shared_ptr<ZonePersistence> persistence;
    std::atomic<bool> sweeper_started{false};
    // Raised by every purge, so that a fill that was under way meanwhile does not store what
    // it fetched from before the purge.
    std::atomic<std::uint64_t> purges{0};

    // Changes of resources (successful unsafe requests), so that a fill that was under way when
    // its resource changed does not store what it fetched from before the change. A fill notes
    // the mark when it goes upstream; a change of its base key after that outdates it. Base
    // keys share a fixed number of slots: one that shares a slot with a changed one may lose a
    // store now and then, but the record never grows.
    std::uint64_t change_mark() const noexcept { return change_sequence_.load(); }
    // Marks the base key as changed now. Called before its entries are removed, so that a fill
    // that inserts meanwhile either sees the mark or is removed with the others.
    void note_change(std::string_view base_key) noexcept;
    bool changed_since(std::string_view base_key, std::uint64_t mark) const noexcept;

  private:
    struct Node {
        std::string key;
        EntryPtr entry;
        mutable std::atomic<bool> visited{false};
        Node(std::string k, EntryPtr e) : key(std::move(k)), entry(std::move(e)) {}
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::list<Node> nodes;  // newest at the front
        std::unordered_map<std::string_view, std::list<Node>::iterator> index;
        std::list<Node>::iterator hand;
        bool hand_valid = false;
        std::uint64_t capacity = 0;
    };

    Shard& shard_for(std::string_view key) noexcept;
    void evict_one(Shard& shard, EvictionBatch* batch);
    // Evicts from the shards in turn while the zone holds more than `limit` entries.
    void trim_zone(std::uint64_t limit, EvictionBatch* batch);
    void erase_node(Shard& shard, std::list<Node>::iterator it);
    void unlink_variant(const std::string& key, const std::string& base_key);

    std::string label_;
    std::array<Shard, shard_count> shards_;
    std::atomic<std::uint64_t> max_entries_;
    // Entries of all shards: each shard's own bound rounds up, the zone's does not.
    std::atomic<std::uint64_t> entries_{0};
    std::atomic<std::size_t> trim_cursor_{0};

    mutable std::shared_mutex vary_mutex_;
    std::unordered_map<std::string, std::shared_ptr<const std::vector<ScopedVaryRule>>> vary_rules_;
    // The one-rule list last made: base keys whose only rule is the same share it (lists are
    // copied before any change).
    std::shared_ptr<const std::vector<ScopedVaryRule>> last_single_rule_;
    mutable std::mutex variant_mutex_;
    std::unordered_map<std::string, VariantKeySet> variant_keys_;

    std::mutex in_flight_mutex_;
    std::unordered_map<std::string, std::shared_ptr<InFlightFetch>> in_flight_;
    std::atomic<std::uint64_t> in_flight_count_{0};
    std::atomic<std::uint64_t> expired_pending_{0};

    static constexpr std::size_t change_slots = 1024;
    std::atomic<std::uint64_t> change_sequence_{0};
    std::array<std::atomic<std::uint64_t>, change_slots> changed_at_{};
};

}  // namespace tarvex::http_cache
