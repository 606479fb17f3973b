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

template <typename V>
class SharedTable {
  public:
    std::shared_ptr<V> find(const std::string& key) const {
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
        if (inserted)
            it->second = make();
        return {it->second, inserted};
    }

    void insert_or_assign(const std::string& key, std::shared_ptr<V> value) {
        Shard& shard = shard_for(key);
        std::unique_lock lock(shard.mutex);
        shard.map.insert_or_assign(key, std::move(value));
    }

    // Drops the entries for which `drop` holds (and that no caller holds at the moment).
    void remove_if(const std::function<bool(const V&)>& drop) {
        for (Shard& shard : shards_) {
            std::unique_lock lock(shard.mutex);
            for (auto it = shard.map.begin(); it != shard.map.end();) {
                if (it->second.use_count() == 1 && drop(*it->second))
                    it = shard.map.erase(it);
                else
                    ++it;
            }
        }
    }

    template <typename F>
    void for_each(F&& f) const {
        for (const Shard& shard : shards_) {
            std::shared_lock lock(shard.mutex);
            for (const auto& [key, value] : shard.map)
                f(key, *value);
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

    void clear() {
        for (Shard& shard : shards_) {
            std::unique_lock lock(shard.mutex);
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
};

}  // namespace tarvex::http_proxy::selection
