#pragma once

// A concurrent table from a backend identity to shared state, split in shards with one
// reader-writer lock each. A lookup holds its shard's lock only while it finds or inserts the
// entry; callers use the entry after the lock is gone, which is why entries are shared.

#include <array>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarvex::http_proxy::selection {

// One remembered table entry. It is filled once, by the first table that finds the entry, and
// answers only that table afterwards; other tables look up as before. A copy starts empty.
class EntryMemo {
  public:
    EntryMemo() = default;
    EntryMemo(const EntryMemo&) noexcept {}
    EntryMemo& operator=(const EntryMemo&) noexcept { return *this; }

    template <typename V>
    V* get(std::uint64_t table) const noexcept {
        if (state_.load(std::memory_order_acquire) == ready && table_ == table)
            return static_cast<V*>(value_.get());
        return nullptr;
    }
    template <typename V>
    std::shared_ptr<V> get_shared(std::uint64_t table) const noexcept {
        if (state_.load(std::memory_order_acquire) == ready && table_ == table)
            return std::static_pointer_cast<V>(value_);
        return nullptr;
    }
    void fill(std::uint64_t table, std::shared_ptr<void> value) const noexcept {
        std::uint8_t expected = empty;
        if (!state_.compare_exchange_strong(expected, filling, std::memory_order_acq_rel))
            return;
        table_ = table;
        value_ = std::move(value);
        state_.store(ready, std::memory_order_release);
    }

  private:
    enum : std::uint8_t { empty, filling, ready };
    mutable std::atomic<std::uint8_t> state_{empty};
    mutable std::uint64_t table_ = 0;
    mutable std::shared_ptr<void> value_;
};

inline std::uint64_t next_shared_table_id() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

template <typename V>
class SharedTable {
  public:
    SharedTable() = default;
    SharedTable(const SharedTable&) = delete;
    SharedTable& operator=(const SharedTable&) = delete;

    // The same lookups through a backend's memo.
    std::shared_ptr<V> find(const std::string& key, const EntryMemo& memo) const {
        if (auto v = memo.get_shared<V>(id_))
            return v;
        auto v = find(key);
        if (v)
            memo.fill(id_, v);
        return v;
    }
    template <typename Make>
    std::pair<std::shared_ptr<V>, bool> find_or_insert(const std::string& key,
                                                       const EntryMemo& memo, Make&& make) {
        if (auto v = memo.get_shared<V>(id_))
            return {std::move(v), false};
        auto out = find_or_insert(key, std::forward<Make>(make));
        memo.fill(id_, out.first);
        return out;
    }
    // The entry as a plain reference, valid while the memo holds it; null when the memo
    // belongs to another table or the table has no entry yet.
    V* remembered(const EntryMemo& memo) const noexcept { return memo.get<V>(id_); }

    std::shared_ptr<V> find(const std::string& key) const {
        if (count_.load(std::memory_order_relaxed) == 0)
            return nullptr;
        const Shard& shard = shard_for(key);
        std::shared_lock lock(shard.mutex);
        auto it = shard.map.find(key);
        return it == shard.map.end() ? nullptr : it->second;
    }

    // The entry, made by `make` when missing; the flag says whether this call made it.
    template <typename Make>
    std::pair<std::shared_ptr<V>, bool> find_or_insert(const std::string& key, Make&& make) {
        Shard& shard = shard_for(key);
        {
            std::shared_lock lock(shard.mutex);
            if (auto it = shard.map.find(key); it != shard.map.end())
                return {it->second, false};
        }
        std::unique_lock lock(shard.mutex);
        auto [it, inserted] = shard.map.try_emplace(key);
        if (inserted) {
            it->second = make();
            count_.fetch_add(1, std::memory_order_relaxed);
        }
        return {it->second, inserted};
    }

    void insert_or_assign(const std::string& key, std::shared_ptr<V> value) {
        Shard& shard = shard_for(key);
        std::unique_lock lock(shard.mutex);
        if (shard.map.insert_or_assign(key, std::move(value)).second)
            count_.fetch_add(1, std::memory_order_relaxed);
    }

    // Drops the entries for which `drop` holds (and that no caller holds at the moment).
    void remove_if(const std::function<bool(const V&)>& drop) {
        for (Shard& shard : shards_) {
            std::unique_lock lock(shard.mutex);
            for (auto it = shard.map.begin(); it != shard.map.end();) {
                if (it->second.use_count() == 1 && drop(*it->second)) {
                    it = shard.map.erase(it);
                    count_.fetch_sub(1, std::memory_order_relaxed);
                } else
                    ++it;
            }
        }
    }

    // Drops the entry of `key` unless a caller holds it; true when the table has none after.
    bool erase_unused(const std::string& key) {
        Shard& shard = shard_for(key);
        std::unique_lock lock(shard.mutex);
        auto it = shard.map.find(key);
        if (it == shard.map.end())
            return true;
        if (it->second.use_count() != 1)
            return false;
        shard.map.erase(it);
        count_.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }

    template <typename F>
    void for_each(F&& f) const {
        for (const Shard& shard : shards_) {
            std::shared_lock lock(shard.mutex);
            for (const auto& [key, value] : shard.map)
                f(key, *value);
        }
    }

    // The entry count without taking the locks (it may lag a concurrent change).
    std::size_t size_hint() const noexcept { return count_.load(std::memory_order_relaxed); }

    std::size_t size() const {
        std::size_t n = 0;
        for (const Shard& shard : shards_) {
            std::shared_lock lock(shard.mutex);
            n += shard.map.size();
        }
        return n;
    }

    void clear() {
        for (Shard& shard : shards_) {
            std::unique_lock lock(shard.mutex);
            count_.fetch_sub(shard.map.size(), std::memory_order_relaxed);
            shard.map.clear();
        }
    }

  private:
    static constexpr std::size_t shard_count = 16;
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<V>> map;
    };
    Shard& shard_for(const std::string& key) {
        return shards_[std::hash<std::string>{}(key) % shard_count];
    }
    const Shard& shard_for(const std::string& key) const {
        return shards_[std::hash<std::string>{}(key) % shard_count];
    }
    std::array<Shard, shard_count> shards_;
    // How many entries there are, so that a lookup in an empty table (health without checks,
    // flapping without transitions) takes no lock.
    std::atomic<std::size_t> count_{0};
    const std::uint64_t id_ = next_shared_table_id();
};

}  // namespace tarvex::http_proxy::selection
