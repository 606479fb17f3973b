/*
 * Tells files from directories through a sharded cache in front of stat. lookup_file_type asks
 * fresh first; on a miss it runs query_file_metadata on the blocking pool and stores the answer if
 * stat succeeded. Both fresh and store turn the path into a key and let the key pick the shard, so
 * they meet at the same entry. Each shard's mutex guards its own map, while the shard list is
 * filled in the constructor and read without a lock afterwards.
 */
#include "modules/http-rewrite/file_type_cache.hpp"

#include <sys/stat.h>

#include <mutex>
#include <random>

#include "core/runtime.hpp"

namespace tarvex::http_rewrite {

// "/srv//www/./a/" becomes "/srv/www/a". A leading "." is kept, so "./a" and "a" are different
// keys, and ".." stays because dropping it as text could name another place when a link is
// involved.
std::string file_type_key(std::string_view path) {
    std::string key;
    key.reserve(path.size());
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            if (key.empty() || key.back() != '/') {
                key.push_back('/');
            }
            ++i;
            continue;
        }
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view segment = path.substr(i, end - i);
        if (segment != "." || key.empty()) {
            key.append(segment);
        }
        i = end;
    }
    // "a/./b" leaves "a//b" behind once "." is dropped.
    std::size_t out = 0;
    for (std::size_t in = 0; in < key.size(); ++in) {
        if (key[in] == '/' && out > 0 && key[out - 1] == '/') {
            continue;
        }
        key[out++] = key[in];
    }
    key.resize(out);
    // The length check keeps the root "/" from becoming an empty key.
    if (key.size() > 1 && key.back() == '/') {
        key.pop_back();
    }
    return key;
}

FileTypeCache::FileTypeCache(std::size_t shard_count)
    : seed_(static_cast<std::size_t>(std::random_device{}()) * 0x9E3779B97F4A7C15ull) {
    // shard_of masks with the count minus one, which works only for a power of two. Doubling from
    // 2 keeps 16 as 16, turns 5 into 8 and 0 into 2.
    std::size_t count = 2;
    while (count < shard_count) {
        count <<= 1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        shards_.push_back(std::make_unique<Shard>());
    }
}

FileTypeCache::Shard& FileTypeCache::shard_of(std::string_view key) const {
    const std::size_t hash = core::StringHash{}(key) ^ seed_;
    // With 16 shards the mask is 15, so four bits starting at bit 40 choose the shard; the shift
    // needs a 64-bit size_t.
    return *shards_[(hash >> 40) & (shards_.size() - 1)];
}

std::optional<FileType> FileTypeCache::fresh(std::string_view path, Clock::time_point now) const {
    const std::string key = file_type_key(path);
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) {
        return std::nullopt;
    }
    // A clock that went backwards counts as no time elapsed.
    const auto elapsed = now > it->second.inserted ? now - it->second.inserted : Clock::duration{};
    // An entry exactly 100 ms old is already stale, the same limit the sweep in store uses.
    if (elapsed >= freshness) {
        return std::nullopt;
    }
    return FileType{it->second.is_file, it->second.is_directory};
}

std::size_t FileTypeCache::size() const {
    std::size_t total = 0;
    for (const auto& shard : shards_) {
        // Shards are locked one after another, so under concurrent stores the total is
        // approximate.
        std::shared_lock lock(shard->mutex);
        total += shard->entries.size();
    }
    return total;
}

void FileTypeCache::store(std::string_view path, bool is_file, bool is_directory,
                          Clock::time_point now) {
    // This must come before the shard is locked below: size and the sweep lock each shard,
    // including that one, and the mutex is not recursive. Only stale entries go, so the cache can
    // stay above the threshold.
    if (size() > sweep_threshold) {
        for (const auto& shard : shards_) {
            std::unique_lock lock(shard->mutex);
            std::erase_if(shard->entries, [&](const auto& item) {
                const auto inserted = item.second.inserted;
                const auto elapsed = now > inserted ? now - inserted : Clock::duration{};
                return elapsed >= freshness;
            });
        }
    }
    std::string key = file_type_key(path);
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    shard.entries.insert_or_assign(std::move(key), Entry{is_file, is_directory, now});
}

std::optional<FileType> query_file_metadata(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    // stat follows links, so what it reports is never a link itself.
    const bool directory = S_ISDIR(st.st_mode);
    // Whatever is not a directory counts as a file, devices and sockets included.
    return FileType{!directory, directory};
}

FileTypeCache& file_type_cache() {
    // The cache is never destroyed, so threads still running at process exit can go on using it.
    static FileTypeCache* cache = new FileTypeCache();
    return *cache;
}

boost::asio::awaitable<FileType> lookup_file_type(const std::string& path) {
    FileType found;
    FileTypeCache& cache = file_type_cache();
    if (auto known = cache.fresh(path, FileTypeCache::Clock::now())) {
        found = *known;
    } else {
        // A named job, moved in: g++ 12 destroys a temporary lambda argument of a co_await
        // twice.
        auto job = [key = path] { return query_file_metadata(key); };
        std::optional<std::optional<FileType>> queried =
            co_await core::blocking_pool().run(std::move(job));
        // The outer optional belongs to the pool and the inner one to the query; if either is
        // empty, the answer stays unknown and nothing is stored.
        if (queried && *queried) {
            found = **queried;
            // The clock is read again so that the freshness period starts after the wait, not
            // before it.
            cache.store(path, *found.is_file, found.is_directory, FileTypeCache::Clock::now());
        }
    }
    co_return found;
}

}  // namespace tarvex::http_rewrite
