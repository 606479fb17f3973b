#pragma once

// Whether a path names a regular file, a directory, or nothing that can be told, with the file
// system's answers kept for 100 ms in one process-wide cache. Queries run on the blocking pool,
// never on an event loop thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/server_configuration.hpp"

namespace tarvex::http_rewrite {

struct FileType {
    // None: unknown (the query failed); is_directory means nothing then.
    std::optional<bool> is_file;
    bool is_directory = false;
};

class FileTypeCache {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::nanoseconds freshness = std::chrono::milliseconds(100);
    // A store sweeps stale entries first when the cache holds more than this many.
    static constexpr std::size_t sweep_threshold = 10000;

    explicit FileTypeCache(std::size_t shard_count = 16);

    // The stored answer when it is younger than the freshness period.
    std::optional<FileType> fresh(std::string_view path, Clock::time_point now) const;
    // Stores a successful query's answer, sweeping first when the cache is over the threshold.
    void store(std::string_view path, bool is_file, bool is_directory, Clock::time_point now);
    std::size_t size() const;

  private:
    struct Entry {
        bool is_file = false;
        bool is_directory = false;
        Clock::time_point inserted;
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, Entry, core::StringHash, core::StringEq> entries;
    };
    Shard& shard_of(std::string_view key) const;

    std::vector<std::unique_ptr<Shard>> shards_;
    std::size_t seed_;
};

// The path as a key: runs of "/" collapsed, "." segments and a trailing "/" dropped, so that
// texts naming one path by different separators are one key.
std::string file_type_key(std::string_view path);

// The metadata of the path, links followed; none when the query fails. Blocking.
std::optional<FileType> query_file_metadata(const std::string& path);

// The process-wide cache.
FileTypeCache& file_type_cache();

// Looks the path up in the process-wide cache, querying the file system on the blocking pool
// when there is no fresh answer. Never fails: a failed query is the unknown answer, not stored.
// The path must outlive the wait.
boost::asio::awaitable<FileType> lookup_file_type(const std::string& path);

}  // namespace tarvex::http_rewrite
