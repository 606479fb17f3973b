#pragma once

// Persistence of cache zones. Request threads only encode frames and queue them; one writer
// task on the secondary runtime appends each zone's queue to its journal every persist_interval,
// rewrites the snapshot every 300 seconds (then empties the journal) and flushes everything at
// shutdown. Between compactions nothing is synced to disk: a power loss may lose up to the
// compaction interval; compaction syncs the snapshot and its directory, shutdown the journal.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/result.hpp"
#include "modules/http-cache/store/persist/record.hpp"
#include "modules/http-cache/store/zone_store.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_cache {

class CachePersistenceState;

class ZonePersistence {
  public:
    static constexpr std::size_t queue_capacity = 8192;
    // The queue's bound in bytes: 8192 frames of stored bodies of up to max_response_size each
    // would be gigabytes of memory waiting for the disk.
    static constexpr std::size_t queue_byte_capacity = 64 * 1024 * 1024;
    static constexpr std::chrono::seconds compaction_interval{300};

    ZonePersistence(CachePersistenceState& shared, std::string label,
                    std::filesystem::path directory, std::chrono::milliseconds flush_interval,
                    bool persist_private, std::weak_ptr<ZoneStore> zone);
    ~ZonePersistence();

    // Queue a frame; the returned number is reached by written_sequence() once it is on disk
    // (0: nothing queued).
    std::uint64_t journal_store(const std::string& key, const CacheEntry& entry);
    std::uint64_t journal_remove(const std::string& key);
    // Waits until the frames up to `sequence` are written, at most until `deadline`.
    boost::asio::awaitable<bool> wait_written(std::uint64_t sequence,
                                              std::chrono::steady_clock::time_point deadline);

    // The restore stopped at a damaged or cut frame `length` bytes into the journal: the writer
    // cuts the journal back there before it first appends, as frames after the damage would
    // never be replayed. Called before the zone is registered.
    void cut_journal_at(std::uint64_t length) { journal_cut_ = length; }

    bool active() const noexcept { return active_.load(); }
    const std::string& label() const noexcept { return label_; }
    const std::filesystem::path& directory() const noexcept { return directory_; }
    std::uint64_t dropped_records() const noexcept { return dropped_.load(); }
    // The bytes of the frames waiting to be written.
    std::size_t queued_bytes() {
        std::lock_guard lock(queue_mutex_);
        return queued_bytes_;
    }

    // Writer side.
    Result<void> flush_journal();
    void on_flush_failure(const std::string& error);
    Result<void> compact();
    bool flush_due(std::chrono::steady_clock::time_point now) const;
    // False while the zone waits before trying again after a failed write.
    bool retry_due(std::chrono::steady_clock::time_point now) const;
    // Says once that the zone's files are written again after a failure.
    void on_write_success(bool compacted);
    bool compaction_due(std::chrono::steady_clock::time_point now) const;
    Result<void> sync_journal();
    // Counts a failed compaction and says why.
    void on_compaction_failure(const std::string& error);

  private:
    struct Frame {
        std::string bytes;
        bool remove = false;
        std::uint64_t sequence = 0;
    };
    std::uint64_t enqueue(std::string frame, bool remove);
    Result<void> open_journal(bool truncate);

    CachePersistenceState& shared_;
    std::string label_;
    std::filesystem::path directory_;
    std::chrono::milliseconds flush_interval_;
    bool persist_private_;
    std::weak_ptr<ZoneStore> zone_;

    std::mutex queue_mutex_;
    std::deque<Frame> queue_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t next_sequence_ = 0;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<bool> active_{true};
    std::atomic<bool> urgent_{false};
    std::atomic<bool> force_compaction_{false};
    std::atomic<bool> drop_warned_{false};
    // Set while writes fail (a full disk): the files on disk keep their last good state, the
    // frames stay queued, and the writer tries again after a pause.
    std::atomic<bool> flush_failing_{false};
    std::atomic<bool> compaction_failing_{false};
    std::chrono::steady_clock::time_point retry_at_{};
    std::atomic<std::uint64_t> dropped_{0};

    std::mutex file_mutex_;
    int journal_fd_ = -1;
    std::optional<std::uint64_t> journal_cut_;
    std::chrono::steady_clock::time_point last_flush_{};
    std::chrono::steady_clock::time_point last_compaction_{};
};

// The zone's directory under `persist`: "global", or "zone-" / "host-" and the label with
// every byte outside [A-Za-z0-9_-] written as %XX (a hash of the label past 200 bytes).
std::string zone_directory_name(bool global, bool named, std::string_view label);

// Replays "snapshot" then "journal" of a zone directory into the store (blocking file reads).
struct RestoreSummary {
    ReplayOutcome snapshot;
    ReplayOutcome journal;
};
RestoreSummary restore_zone(ZoneStore& zone, const std::filesystem::path& directory);
// The restore's log lines.
void report_restore(const std::string& label, const RestoreSummary& summary);

class CachePersistenceState {
  public:
    void register_zone(std::shared_ptr<ZonePersistence> zone);
    // Starts the writer (once) on the runtime; later calls do nothing.
    void start(boost::asio::any_io_executor executor);
    std::optional<boost::asio::any_io_executor> executor() const;
    void wake();
    // The emitter of the current configuration, which persistence metrics and logs go through.
    void set_emitter(observability::SharedObservabilityEmitter emitter);
    observability::SharedObservabilityEmitter emitter() const;
    // Writes every queued frame of every zone and syncs the journals; idempotent.
    void final_flush();

  private:
    boost::asio::awaitable<void> run_writer();
    std::vector<std::shared_ptr<ZonePersistence>> zones() const;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ZonePersistence>> zones_;
    std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
    std::shared_ptr<boost::asio::steady_timer> timer_;
    std::mutex final_mutex_;
    mutable std::mutex emitter_mutex_;
    observability::SharedObservabilityEmitter emitter_;
};

// The process's persistence registry.
CachePersistenceState& persistence_state();

}  // namespace tarvex::http_cache
