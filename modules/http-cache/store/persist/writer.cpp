/*
 * Moves cache changes from memory to disk through a numbered queue for each zone and one writer
 * coroutine. journal_store and journal_remove queue a frame and wake the writer, whose
 * flush_journal appends the whole queue to the journal; compact writes a fresh snapshot from the
 * live store and only then empties the journal. Restoring replays the two files in that same
 * order, snapshot first. queue_mutex_ covers the queue and its byte count, file_mutex_ the use of
 * the journal descriptor, and the registry's mutex_ the zone map, strand and timer. A failed flush
 * puts its frames back in the queue and makes the zone pause before the next try.
 */
#include "modules/http-cache/store/persist/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/cancellation.hpp"
#include "modules/http-cache/stage/report.hpp"

namespace tarvex::http_cache {

namespace asio = boost::asio;
namespace obs = observability;
using Clock = std::chrono::steady_clock;

namespace {

// Persistence records carry no request's trace context: they belong to the zone.
void persistence_metric(obs::FixedText name, obs::FixedText unit, obs::FixedText description,
                        obs::InstrumentKind kind, std::uint64_t value, const std::string& zone) {
    // The copy is held for the whole call, so set_emitter can replace the shared one meanwhile.
    const auto emitter = persistence_state().emitter();
    emit_cache_metric(emitter.get(), std::nullopt, name, unit, description, std::move(kind), value,
                      {{"tarvex.cache.zone", zone}});
}

void persistence_log(std::uint8_t level, std::string message, obs::FixedText summary,
                     std::vector<obs::Attribute> attributes) {
    const auto emitter = persistence_state().emitter();
    emit_cache_log(emitter.get(), std::nullopt, level, std::move(message), summary,
                   std::move(attributes));
}

std::int64_t unix_ms_now() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A system clock set before 1970 gives a negative count, which becomes 0.
    return ms < 0 ? 0 : ms;
}

// Reads errno, so it has to run before any other call that may overwrite it, close included.
Error errno_error(std::string_view what) {
    return Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Writes until nothing is left, since write may take only part: of 10 bytes with 4 accepted, the
// next turn offers the other 6. On an error the bytes already accepted stay in the file, and the
// caller has to undo them.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return tl::unexpected(errno_error("write"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> make_directory(const std::filesystem::path& directory) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        return tl::unexpected(Error(fmt::format("{}: {}", directory.string(), ec.message())));
    }
    return {};
}

// Replays one file into the zone. A file that does not exist counts as a clean, empty one, as a
// zone never written before has neither file; any other failure to open is an IoError.
ReplayOutcome restore_file(ZoneStore& zone, const std::filesystem::path& path) {
    ReplayOutcome outcome;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        outcome.stop = errno == ENOENT ? ReplayOutcome::Stop::Clean : ReplayOutcome::Stop::IoError;
        return outcome;
    }
    // Frames are read one by one through a small buffer: the file is never held whole.
    std::string buffer(1 << 16, '\0');
    std::size_t begin = 0;
    std::size_t end = 0;
    bool failed = false;
    auto read = [&](char* out, std::size_t n) -> long {
        // The buffer is refilled only once used up, and a read may return less than asked. With a
        // full 65536-byte buffer, a 4-byte frame head leaves 65532 bytes; a 100000-byte frame body
        // takes those, and replay_frames asks again for the other 34468.
        if (begin == end) {
            ssize_t got;
            do {
                got = ::read(fd, buffer.data(), buffer.size());
            } while (got < 0 && errno == EINTR);
            if (got < 0) {
                failed = true;
                return -1;
            }
            begin = 0;
            end = static_cast<std::size_t>(got);
            if (got == 0) {
                return 0;
            }
        }
        const std::size_t take = std::min(n, end - begin);
        std::memcpy(out, buffer.data() + begin, take);
        begin += take;
        return static_cast<long>(take);
    };
    // Both clocks are read once, so every frame of the file is judged against the same moment.
    outcome = replay_frames(zone, read, unix_ms_now(), Clock::now());
    (void)failed;
    ::close(fd);
    return outcome;
}

}  // namespace

std::string zone_directory_name(bool global, bool named, std::string_view label) {
    if (global) {
        return "global";
    }
    // The prefix keeps a named zone and a host with the same label in separate directories, and
    // both apart from "global".
    std::string out = named ? "zone-" : "host-";
    std::string escaped;
    for (char ch : label) {
        // Without the unsigned cast a byte from 0x80 up could be negative and would not format as
        // two hex digits. The label "a.b" becomes "a%2Eb", and the UTF-8 bytes C3 A9 become
        // "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_') {
            escaped.push_back(ch);
        } else {
            escaped += fmt::format("%{:02X}", c);
        }
    }
    // The limit applies to the escaped text, not the label: 66 dots give 198 characters and are
    // kept, 67 give 201 and are hashed. The hash is taken over the raw label. No escaped label can
    // look like "%hash-", because a percent sign is otherwise followed by two hex digits.
    if (escaped.size() > 200) {
        escaped = fmt::format("%hash-{:016x}", XXH3_64bits(label.data(), label.size()));
    }
    return out + escaped;
}

// Touches no file: the journal is opened by the first flush that has frames, or by a compaction.
// The store is held weakly, so persistence does not keep a discarded zone alive.
ZonePersistence::ZonePersistence(CachePersistenceState& shared, std::string label,
                                 std::filesystem::path directory,
                                 std::chrono::milliseconds flush_interval, bool persist_private,
                                 std::weak_ptr<ZoneStore> zone)
    : shared_(shared),
      label_(std::move(label)),
      directory_(std::move(directory)),
      flush_interval_(flush_interval),
      persist_private_(persist_private),
      zone_(std::move(zone)) {}

// Only closes the descriptor. Frames still queued are not written here; that takes a flush_journal
// or final_flush beforehand.
ZonePersistence::~ZonePersistence() {
    if (journal_fd_ >= 0) {
        ::close(journal_fd_);
    }
}

// Numbers the frame and appends it under one lock, so queue order and sequence order agree;
// flush_journal relies on this when it publishes only the last number. Numbers start at 1, which
// leaves 0 to mean that nothing was queued.
std::uint64_t ZonePersistence::enqueue(std::string frame, bool remove) {
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(queue_mutex_);
        if (queue_.size() >= queue_capacity || queued_bytes_ + frame.size() > queue_byte_capacity) {
            // The oldest store frames go; remove frames stay, so that no purge is undone. The
            // journal then misses stores, which the next compaction makes good from memory.
            const std::size_t target = queue_capacity / 2;
            // Dropping down to half leaves room, so that a full queue is not trimmed again on each
            // new frame. With 8192 small store frames queued, the next one drops the oldest 4096
            // and the queue ends at 4097. Remove frames are passed over, so a queue of removes
            // alone drops nothing and can grow past the limits.
            const std::size_t byte_target = queue_byte_capacity / 2;
            std::size_t dropped = 0;
            for (auto it = queue_.begin();
                 it != queue_.end() && (queue_.size() > target || queued_bytes_ > byte_target);) {
                if (it->remove) {
                    ++it;
                } else {
                    queued_bytes_ -= it->bytes.size();
                    it = queue_.erase(it);
                    ++dropped;
                }
            }
            dropped_.fetch_add(dropped);
            force_compaction_.store(true);
            if (dropped > 0) {
                persistence_metric(
                    "tarvex.cache.persistence_dropped_records", "{record}",
                    "Journal records dropped because a zone's write queue overflowed under "
                    "backpressure.",
                    obs::InstrumentKind::counter(), dropped, label_);
            }
            // The metric counts every drop, but the warning is logged once in the life of this
            // object.
            if (dropped > 0 && !drop_warned_.exchange(true)) {
                persistence_log(
                    obs::log_level::Warn,
                    fmt::format("cache persistence: dropping {} journal record(s) for zone `{}`: "
                                "the write queue exceeded its capacity and the oldest records were "
                                "discarded",
                                dropped, label_),
                    "Journal records dropped because the write queue exceeded capacity",
                    {{"tarvex.cache.zone", label_},
                     {"cache.dropped.count", static_cast<std::int64_t>(dropped)}});
            }
        }
        sequence = ++next_sequence_;
        queued_bytes_ += frame.size();
        queue_.push_back({std::move(frame), remove, sequence});
    }
    shared_.wake();
    return sequence;
}

std::uint64_t ZonePersistence::journal_store(const std::string& key, const CacheEntry& entry) {
    // Private entries reach the disk only when the zone allows it; compact applies the same test,
    // and the two must stay in step.
    if (!active_.load() || (entry.private_ && !persist_private_)) {
        return 0;
    }
    auto frame = encode_store_record(key, entry, unix_ms_now(), Clock::now());
    if (!frame) {
        return 0;
    }
    return enqueue(std::move(*frame), false);
}

std::uint64_t ZonePersistence::journal_remove(const std::string& key) {
    if (!active_.load() || !is_record_text(key)) {
        return 0;
    }
    // Makes flush_due true at once, so a purge does not wait for the flush interval as a store
    // does.
    urgent_.store(true);
    return enqueue(encode_remove_record(key), true);
}

// Polls every 2 ms instead of being notified. A sequence of 0 is already reached, so waiting on a
// call that queued nothing returns true at once. The written number is tested before the deadline,
// so a frame written during the last sleep still counts as success; that sleep may overrun the
// deadline slightly.
asio::awaitable<bool> ZonePersistence::wait_written(std::uint64_t sequence,
                                                    Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (written_.load() < sequence && active_.load()) {
        if (Clock::now() >= deadline) {
            co_return false;
        }
        timer.expires_after(std::chrono::milliseconds(2));
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return written_.load() >= sequence;
}

// last_flush_ moves only when frames were really written. With an interval of 1000 ms, a store
// queued 200 ms after a write waits about 800 ms more, while one queued after a long idle spell is
// due in the pass it wakes.
bool ZonePersistence::flush_due(Clock::time_point now) const {
    return urgent_.load() || now - last_flush_ >= flush_interval_;
}

bool ZonePersistence::compaction_due(Clock::time_point now) const {
    return force_compaction_.load() || now - last_compaction_ >= compaction_interval;
}

// Opens the journal for appending, or emptied when truncate is set. The caller must hold
// file_mutex_. On failure the previous descriptor and any pending cut stay as they were.
Result<void> ZonePersistence::open_journal(bool truncate) {
    if (auto made = make_directory(directory_); !made) {
        return made;
    }
    const auto path = directory_ / "journal";
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        return tl::unexpected(errno_error(path.string()));
    }
    // Applies the cut left by the restore. The size test matters because ftruncate would also
    // lengthen a shorter file with zero bytes: with a cut at 700, a 1000-byte journal shrinks to
    // 700 and a 500-byte one stays as it is.
    if (journal_cut_ && !truncate) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || (static_cast<std::uint64_t>(st.st_size) > *journal_cut_ &&
                                      ::ftruncate(fd, static_cast<off_t>(*journal_cut_)) != 0)) {
            // The error is built before close, which may change errno.
            auto error = errno_error(path.string());
            ::close(fd);
            return tl::unexpected(std::move(error));
        }
    }
    // The cut holds for one successful open. Were it kept, reopening after a failed write would
    // cut off good frames appended since.
    journal_cut_.reset();
    if (journal_fd_ >= 0) {
        ::close(journal_fd_);
    }
    journal_fd_ = fd;
    return {};
}

// Takes the whole queue and appends it in one buffer. The swap keeps queue_mutex_ held only
// briefly, so threads that queue frames do not wait for the disk. An empty queue counts as success
// and changes no timestamp.
Result<void> ZonePersistence::flush_journal() {
    if (!active_.load()) {
        return {};
    }
    std::deque<Frame> frames;
    {
        std::lock_guard lock(queue_mutex_);
        frames.swap(queue_);
        queued_bytes_ = 0;
        urgent_.store(false);
    }
    if (frames.empty()) {
        return {};
    }
    std::string buffer;
    std::size_t total = 0;
    for (const Frame& f : frames) {
        total += f.bytes.size();
    }
    buffer.reserve(total);
    for (const Frame& f : frames) {
        buffer += f.bytes;
    }
    Result<void> written;
    {
        std::lock_guard lock(file_mutex_);
        if (journal_fd_ < 0) {
            written = open_journal(false);
        }
        if (written) {
            // Gives the length to go back to and also places the write: a journal opened with
            // truncate is not in append mode, so its position has to be moved to the end. If 300
            // of 800 bytes get written to a 5000-byte journal, it is cut back to 5000.
            const off_t length = ::lseek(journal_fd_, 0, SEEK_END);
            written = write_all(journal_fd_, buffer);
            if (!written) {
                // A frame cut short would hide every later one from the replay: the journal
                // goes back to its last whole frame, and is opened afresh for the next try.
                if (length >= 0) {
                    (void)::ftruncate(journal_fd_, length);
                }
                ::close(journal_fd_);
                journal_fd_ = -1;
            }
        }
    }
    if (!written) {
        // The frames wait, in their order, before any queued since.
        std::lock_guard lock(queue_mutex_);
        // Going backwards with push_front restores the order: 5, 6, 7 taken earlier and 8 queued
        // since become 5, 6, 7, 8. The byte count is added back because the swap had set it to
        // zero.
        for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
            queued_bytes_ += it->bytes.size();
            queue_.push_front(std::move(*it));
        }
        return written;
    }
    // Releases the callers in wait_written. The frames have been handed to the system by now, but
    // not synced.
    written_.store(frames.back().sequence);
    last_flush_ = Clock::now();
    return {};
}

// One pause serves both kinds of work: a failed flush also holds back compaction, and the other
// way round.
bool ZonePersistence::retry_due(Clock::time_point now) const {
    return now >= retry_at_;
}

void ZonePersistence::on_write_success(bool compacted) {
    // A flush after a failed one wrote the frames kept from it; a compaction wrote both files.
    bool was_failing = flush_failing_.exchange(false);
    if (compacted) {
        // The exchange has to stand on the left: after was_failing it would be skipped whenever
        // that is true, and compaction_failing_ would stay set.
        was_failing = compaction_failing_.exchange(false) || was_failing;
    }
    // Recovery is announced only when neither kind of write is failing. If both failed, a good
    // flush stays silent here and the later good compaction sends the message.
    if (!was_failing || compaction_failing_.load()) {
        return;
    }
    persistence_metric("tarvex.cache.persistence_active", "",
                       "Whether the zone's on-disk persistence is currently active (1) or "
                       "disabled after a flush failure (0).",
                       obs::InstrumentKind::gauge(), 1, label_);
    persistence_log(obs::log_level::Warn,
                    fmt::format("cache persistence: zone `{}` is written to disk again", label_),
                    "Cache persistence recovered", {{"tarvex.cache.zone", label_}});
}

// Every failure is counted and sets the gauge to 0, but only the first of a run is logged. The
// zone stays active and goes on queueing frames, with the next try at least one second away.
void ZonePersistence::on_flush_failure(const std::string& error) {
    retry_at_ = Clock::now() + std::chrono::seconds(1);
    persistence_metric("tarvex.cache.persistence_errors", "{error}",
                       "Cache persistence errors (journal flush or snapshot compaction failures).",
                       obs::InstrumentKind::counter(), 1, label_);
    persistence_metric("tarvex.cache.persistence_active", "",
                       "Whether the zone's on-disk persistence is currently active (1) or "
                       "disabled after a flush failure (0).",
                       obs::InstrumentKind::gauge(), 0, label_);
    if (flush_failing_.exchange(true)) {
        return;
    }
    // The journal and snapshot on disk stay as they were last written whole; the frames not
    // written stay queued (purges among them), so the files catch up once space returns.
    persistence_log(
        obs::log_level::Warn,
        fmt::format("cache persistence: journal flush failed for zone `{}`: {}", label_, error),
        "Cache persistence journal flush failed",
        {{"tarvex.cache.zone", label_}, {"error", error}});
}

// Without an open journal there is nothing to sync, which counts as success.
Result<void> ZonePersistence::sync_journal() {
    std::lock_guard lock(file_mutex_);
    if (journal_fd_ >= 0 && ::fsync(journal_fd_) != 0) {
        return tl::unexpected(errno_error("fsync journal"));
    }
    return {};
}

// The order protects the data: write and sync a temporary file, rename it over the snapshot, sync
// the directory, and only then empty the journal. A crash before the last step leaves the old
// journal to be replayed over whichever snapshot is there. Emptying it earlier could lose changes
// that no durable snapshot holds yet.
Result<void> ZonePersistence::compact() {
    if (auto flushed = flush_journal(); !flushed) {
        return flushed;
    }
    auto zone = zone_.lock();
    // The store is gone, so there is nothing to snapshot; the journal was still flushed above.
    if (!zone) {
        return {};
    }
    // Cleared before the store is read, so that an overflow during the writing sets it again and
    // asks for another compaction.
    force_compaction_.store(false);
    if (auto made = make_directory(directory_); !made) {
        return made;
    }
    // In the same directory as the snapshot, so the rename stays within one file system and
    // replaces the old file in one step. O_TRUNC discards a leftover from an interrupted run.
    const auto tmp = directory_ / "snapshot.tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return tl::unexpected(errno_error(tmp.string()));
    }
    std::optional<Error> failure;
    const auto now = Clock::now();
    const auto now_ms = unix_ms_now();
    for (const auto& [key, entry] : zone->snapshot()) {
        // The store can hold private entries that journal_store refused, so they are filtered here
        // too.
        if (entry->private_ && !persist_private_) {
            continue;
        }
        if (auto frame = encode_store_record(key, *entry, now_ms, now)) {
            if (auto written = write_all(fd, *frame); !written) {
                failure = written.error();
            }
        }
    }
    // After a failed write the sync is skipped, which keeps the first error as the one reported.
    if (!failure && ::fsync(fd) != 0) {
        failure = errno_error("fsync snapshot");
    }
    ::close(fd);
    if (failure) {
        // What was written of it is no snapshot, and only takes space from the journal.
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        return tl::unexpected(*failure);
    }
    std::error_code ec;
    std::filesystem::rename(tmp, directory_ / "snapshot", ec);
    if (ec) {
        return tl::unexpected(Error(ec.message()));
    }
    // Syncing the file does not make its new name durable; the directory needs a sync of its own
    // before the journal may be emptied.
    const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return tl::unexpected(errno_error(directory_.string()));
    }
    const int synced = ::fsync(dir);
    ::close(dir);
    if (synced != 0) {
        return tl::unexpected(errno_error("fsync directory"));
    }
    std::lock_guard lock(file_mutex_);
    if (auto opened = open_journal(true); !opened) {
        return opened;
    }
    // Moves only on success, so a compaction whose interval has run out is still due after a
    // failure and is tried again after the pause.
    last_compaction_ = Clock::now();
    persistence_log(obs::log_level::Debug,
                    fmt::format("cache persistence: compacted zone `{}` snapshot", label_),
                    "Snapshot compaction completed", {{"tarvex.cache.zone", label_}});
    return {};
}

// Shares the error counter and the pause with flush failures but leaves the active gauge alone. It
// also runs when the flush at the start of compact fails.
void ZonePersistence::on_compaction_failure(const std::string& error) {
    retry_at_ = Clock::now() + std::chrono::seconds(1);
    persistence_metric("tarvex.cache.persistence_errors", "{error}",
                       "Cache persistence errors (journal flush or snapshot compaction failures).",
                       obs::InstrumentKind::counter(), 1, label_);
    if (compaction_failing_.exchange(true)) {
        return;
    }
    persistence_log(obs::log_level::Warn,
                    fmt::format("cache persistence: snapshot compaction failed for zone `{}`: {}",
                                label_, error),
                    "Snapshot compaction failed", {{"tarvex.cache.zone", label_}});
}

// The snapshot goes first because the journal holds the later changes: in the other order an old
// snapshot would overwrite newer entries and bring back removed ones. The journal is replayed
// however the snapshot ended.
RestoreSummary restore_zone(ZoneStore& zone, const std::filesystem::path& directory) {
    RestoreSummary out;
    out.snapshot = restore_file(zone, directory / "snapshot");
    out.journal = restore_file(zone, directory / "journal");
    return out;
}

void report_restore(const std::string& label, const RestoreSummary& s) {
    const std::vector<obs::Attribute> zone = {{"tarvex.cache.zone", label}};
    persistence_log(
        obs::log_level::Debug,
        fmt::format("cache persistence: restored zone `{}`: {} records, {} entries, {} tombstones",
                    label, s.snapshot.records + s.journal.records,
                    s.snapshot.restored_entries + s.journal.restored_entries,
                    s.snapshot.tombstones + s.journal.tombstones),
        "Cache entries restored from disk at startup", zone);
    // One message covers both files: the journal's stop if it is not Clean, otherwise the
    // snapshot's.
    const auto stop =
        s.journal.stop != ReplayOutcome::Stop::Clean ? s.journal.stop : s.snapshot.stop;
    switch (stop) {
        case ReplayOutcome::Stop::IoError:
            persistence_log(
                obs::log_level::Warn,
                fmt::format("cache persistence: could not read on-disk state for `{}`", label),
                "Could not read the persistence files on disk", zone);
            break;
        case ReplayOutcome::Stop::Corrupted:
            persistence_log(obs::log_level::Warn,
                            fmt::format("cache persistence: corrupted record in `{}`; replay "
                                        "stopped, newer records were ignored",
                                        label),
                            "Corrupted record in the persistence files; replay stopped", zone);
            break;
        // A process that dies in the middle of an append leaves a cut last frame, so this is
        // expected and stays at Debug.
        case ReplayOutcome::Stop::TruncatedTail:
            persistence_log(obs::log_level::Debug,
                            fmt::format("cache persistence: truncated tail in `{}`; treating as a "
                                        "clean crash stop",
                                        label),
                            "Truncated tail in the persistence files, treated as a clean stop",
                            zone);
            break;
        case ReplayOutcome::Stop::Clean:
            break;
    }
}

void CachePersistenceState::set_emitter(obs::SharedObservabilityEmitter emitter) {
    std::lock_guard lock(emitter_mutex_);
    emitter_ = std::move(emitter);
}

obs::SharedObservabilityEmitter CachePersistenceState::emitter() const {
    std::lock_guard lock(emitter_mutex_);
    return emitter_;
}

// Zones are keyed by directory, so a second one for the same directory replaces the first in the
// map. The wake comes after the lock is released, as wake takes the same non-recursive mutex.
void CachePersistenceState::register_zone(std::shared_ptr<ZonePersistence> zone) {
    {
        std::lock_guard lock(mutex_);
        zones_[zone->directory().string()] = std::move(zone);
    }
    wake();
}

// Returns copies of the pointers, so the writer does its slow disk work without mutex_, and a zone
// replaced meanwhile lives on until the pass is over.
std::vector<std::shared_ptr<ZonePersistence>> CachePersistenceState::zones() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ZonePersistence>> out;
    for (const auto& [name, zone] : zones_) {
        out.push_back(zone);
    }
    return out;
}

void CachePersistenceState::start(asio::any_io_executor executor) {
    std::lock_guard lock(mutex_);
    if (strand_) {
        return;
    }
    // The strand doubles as the mark that the writer has started. Timer and strand are set before
    // the coroutine is spawned and never replaced, which is why run_writer uses timer_ without the
    // lock.
    strand_.emplace(asio::make_strand(executor));
    timer_ = std::make_shared<asio::steady_timer>(*strand_);
    asio::co_spawn(*strand_, run_writer(), asio::detached);
    core::SHUTDOWN_SIGNAL.current()->on_cancel([this] { wake(); });
}

std::optional<asio::any_io_executor> CachePersistenceState::executor() const {
    std::lock_guard lock(mutex_);
    if (!strand_) {
        return std::nullopt;
    }
    // Gives the executor beneath the strand, so work placed on it can run beside the writer and
    // not in turn with it.
    return asio::any_io_executor(strand_->get_inner_executor());
}

void CachePersistenceState::wake() {
    std::shared_ptr<asio::steady_timer> timer;
    std::optional<asio::strand<asio::any_io_executor>> strand;
    {
        std::lock_guard lock(mutex_);
        timer = timer_;
        strand = strand_;
    }
    if (timer && strand) {
        // A timer must not be used from several threads at once, so the cancel runs on the
        // writer's strand. A wake that comes during a cycle runs when the coroutine suspends and
        // ends that wait, so it is not lost. Before start there is no timer and the call does
        // nothing.
        asio::post(*strand, [timer] { timer->cancel(); });
    }
}

asio::awaitable<void> CachePersistenceState::run_writer() {
    auto shutdown = core::SHUTDOWN_SIGNAL.current();
    while (!shutdown->is_cancelled()) {
        const auto now = Clock::now();
        // All zones are flushed before any is compacted, so a long snapshot does not hold up
        // another zone's frames in the same cycle.
        for (const auto& zone : zones()) {
            if (zone->active() && zone->retry_due(now) && zone->flush_due(now)) {
                if (auto flushed = zone->flush_journal(); !flushed) {
                    zone->on_flush_failure(std::string(flushed.error().message()));
                } else {
                    zone->on_write_success(false);
                }
            }
        }
        for (const auto& zone : zones()) {
            // The time is read again because the flushes may have taken long. A zone whose flush
            // has just failed has its retry set a second ahead and is normally skipped here.
            if (zone->active() && zone->retry_due(Clock::now()) &&
                zone->compaction_due(Clock::now())) {
                if (auto compacted = zone->compact(); !compacted) {
                    zone->on_compaction_failure(std::string(compacted.error().message()));
                } else {
                    zone->on_write_success(true);
                }
            }
        }
        // Without a persisted zone a cycle has nothing to look at: the writer sleeps until a
        // zone registers or the server shuts down (both wake it), instead of every 50 ms.
        if (zones().empty())
            timer_->expires_at(Clock::time_point::max());
        else
            timer_->expires_after(std::chrono::milliseconds(50));
        boost::system::error_code ignored;
        // A wake ends the wait with an error code that only means a new cycle; without the
        // redirect it would be thrown and end the writer.
        co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    final_flush();
}

// Ignores both the interval and the retry pause, as this is the last chance to write. A zone with
// an empty queue is still synced, because frames from earlier flushes may not be durable yet. A
// failure in one zone does not stop the others.
void CachePersistenceState::final_flush() {
    std::lock_guard lock(final_mutex_);
    for (const auto& zone : zones()) {
        if (!zone->active()) {
            continue;
        }
        if (auto flushed = zone->flush_journal(); !flushed) {
            zone->on_flush_failure(std::string(flushed.error().message()));
        } else if (auto synced = zone->sync_journal(); !synced) {
            zone->on_flush_failure(std::string(synced.error().message()));
        }
    }
}

CachePersistenceState& persistence_state() {
    // Never destroyed: the writer may still run while the process exits.
    static auto* state = new CachePersistenceState();
    return *state;
}

}  // namespace tarvex::http_cache
