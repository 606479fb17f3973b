#include "modules/http-server/handler/file_pipeline.hpp"

#include <exception>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <variant>
#include <vector>

#include <xxhash.h>

#include <boost/container/small_vector.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include "core/layered_configuration.hpp"

#include "core/pipeline_now.hpp"
#include "core/runtime.hpp"
#include "modules/http-server/handler/deadline.hpp"
#include "modules/http-server/handler/pipeline.hpp"
#include "modules/http-server/handler/request_telemetry.hpp"
#include "modules/http-server/handler/stage_span_tracker.hpp"
#include "platform/path_watch.hpp"
#include "types/http/interpolation.hpp"
#include "types/http/uri.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::http_server {

namespace obs = observability;
using Error = FilePipelineError;
using Kind = FilePipelineError::Kind;
using FileOutcome = tl::expected<void, FilePipelineError>;

namespace {

bool is_separator(char c) noexcept {
    return c == '/' || c == '\\';
}

tl::unexpected<Error> failure(Kind kind, std::string message,
                              std::optional<std::string> last_candidate = std::nullopt,
                              std::error_code code = {}) {
    return tl::unexpected<Error>(Error{kind, std::move(message), std::move(last_candidate), code});
}

tl::unexpected<Error> invalid_input(std::string message) {
    return failure(Kind::Io, std::move(message), std::nullopt,
                   std::make_error_code(std::errc::invalid_argument));
}

// Calls visit(piece) for every piece between separators, empty ones included, until it returns
// false; false then.
template <typename Visit>
bool for_each_piece(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_separator(text[i])) {
            if (!visit(text.substr(start, i - start))) {
                return false;
            }
            start = i + 1;
        }
    }
    return true;
}

std::vector<std::string_view> split_pieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    for_each_piece(text, [&](std::string_view piece) {
        pieces.push_back(piece);
        return true;
    });
    return pieces;
}

// "//server/share/..." and "//./device" name other machines and devices on some platforms;
// they never name a file below a root.
bool has_path_prefix(std::string_view decoded) {
    if (decoded.size() < 2 || !is_separator(decoded[0]) || !is_separator(decoded[1])) {
        return false;
    }
    const auto pieces = split_pieces(decoded.substr(2));
    if (pieces.size() < 2) {
        return false;
    }
    if ((pieces[0] == "." || pieces[0] == "?") && !pieces[1].empty()) {
        return true;
    }
    return !pieces[0].empty() && !pieces[1].empty();
}

// The position of the first '%' or byte above 0x7F in `text` (its size when there is none):
// the bytes before it decode to themselves and are valid UTF-8. Eight bytes at a time.
std::size_t find_escape_or_non_ascii(std::string_view text) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    constexpr std::uint64_t percents = ones * static_cast<unsigned char>('%');
    const char* const begin = text.data();
    const std::size_t size = text.size();
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, begin + i, sizeof word);
        const std::uint64_t x = word ^ percents;
        // A byte of `x` is zero where `word` holds '%'.
        if (((word | ((x - ones) & ~x)) & highs) != 0) {
            break;
        }
    }
    for (; i < size; ++i) {
        const auto c = static_cast<unsigned char>(begin[i]);
        if (c == '%' || c >= 0x80) {
            return i;
        }
    }
    return size;
}

std::string path_text(const std::filesystem::path& path) {
    const std::string& native = path.native();
    if (http::is_valid_utf8(native)) {
        return native;
    }
    std::string text;
    text.reserve(native.size());
    for (unsigned char c : native) {
        if (c < 0x80) {
            text.push_back(static_cast<char>(c));
        } else {
            text.append("\xEF\xBF\xBD");
        }
    }
    return text;
}

// path_text's text as a view of the path itself when that is text already (as paths mostly
// are), else of `storage`, which then holds it.
std::string_view path_text_view(const std::filesystem::path& path, std::string& storage) {
    const std::string& native = path.native();
    // Eight bytes at a time: a path of ASCII alone needs no further check.
    std::size_t i = 0;
    for (; i + 8 <= native.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, native.data() + i, 8);
        if ((word & 0x8080808080808080ull) != 0) {
            break;
        }
    }
    for (; i < native.size(); ++i) {
        if (static_cast<unsigned char>(native[i]) >= 0x80) {
            break;
        }
    }
    if (i == native.size() || http::is_valid_utf8(std::string_view(native).substr(i))) {
        return native;
    }
    storage = path_text(path);
    return storage;
}

struct Resolved {
    // Made in place when the file comes from the cache of resolved files.
    std::optional<http::FileDescriptor> file;
    http::FileMetadata metadata;
    // Shared with the cache of resolved files when the file came from there, or goes there.
    std::shared_ptr<const std::filesystem::path> path;
    std::optional<std::string> path_info;
    bool found_via_index = false;
    // Known already when the file came from the cache of resolved files.
    std::optional<http::ValidatorMaterial> material;
};
struct Found {};  // into the caller's Resolved
// The segments of the request path that may name a file, which view the decoded path.
struct ParsedPath {
    boost::container::small_vector<std::string_view, 16> segments;
    bool trailing_slash = false;
};
struct NotFound {};
struct NoneFound {};

using OpenResult = http::FileResult<std::pair<http::FileDescriptor, http::FileMetadata>>;

bool is_not_found(const http::FileError& error) {
    return error.is(std::errc::no_such_file_or_directory);
}
bool is_invalid_name(const http::FileError& error) {
    return error.is(std::errc::filename_too_long) || error.is(std::errc::illegal_byte_sequence);
}
bool is_permission(const http::FileError& error) {
    return error.is(std::errc::permission_denied) || error.is(std::errc::operation_not_permitted);
}

Error io_error(const http::FileError& error) {
    return Error{Kind::Io, error.message(), std::nullopt, error.code()};
}

// ---------------------------------------------------------------------------
// Resolved regular files, kept open per thread
//
// Serving a file asks the blocking pool to open it, and reusing a parked descriptor asks it to
// check that the path still names that file. For the files a site serves again and again this
// cache keeps one descriptor open per file and thread and hands every request a duplicate
// (dup never blocks); a duplicate is closed, not parked, when its request is done with it.
// Before a cached file is reused, the path is looked up again and must still name the same
// file (device, inode, size and modification time), so a file replaced or rewritten on disk is
// never served from the old descriptor. A request needs to see only the changes made before it
// arrived, so one lookup serves every request that had arrived when it was made: the requests
// of one read from a multiplexed connection share the lookup the first of them caused.
//
// Where the path can be watched (a local file system, no links along it), the lookup is made
// once and the path then watched: until the thread's journal of changes shows something changed
// in the watched directories or files, the lookup is not repeated, and one look at the journal
// (a call that returns at once) takes its place. The journal is looked at after the request
// arrived, and the kernel queues a change before the call that made it returns, so every change
// the request must see shows. While changes keep coming, the thread
// stops watching and looks up paths as before until they pause.
//
// That lookup runs on the event loop only where it cannot block for long. The cached
// descriptor pins the file's inode and dentry, so on a local file system the lookup walks
// dentries already in memory and reads no disk (only a path that changed meanwhile may miss
// the dentry cache, and then it leaves the cache for the slow path at once). On network and
// user-space file systems (NFS, CIFS, FUSE) a lookup may wait for a server, so files there are
// checked on the blocking pool: one trip instead of an open. Which kind a device is gets
// learned on the pool with statfs the first time one of its files is reused.

// The cache's times only decide what to drop after idle seconds and when to watch again after
// a change, so the coarse monotonic clock (a few milliseconds fine) is enough, and it is cheaper
// to read on every request.
struct CacheClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<CacheClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
        return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
    }
};

constexpr std::size_t resolved_cache_capacity = 256;  // open descriptors per thread
constexpr auto resolved_cache_idle_limit = std::chrono::seconds(30);
// How often a thread with cached files looks for idle ones and deleted ones to close.
constexpr auto resolved_cache_sweep_period = std::chrono::seconds(5);

// Small files are also kept in memory once they are in the page cache, so that a response can
// leave with its head in one send and without reading the file again. The bytes are only taken
// from a file whose status has not changed for a while: a file system stamps changes with a
// coarse clock, so a write right after the bytes were read could otherwise leave the change
// time as it was and go unnoticed.
constexpr std::uint64_t content_size_limit = 32 * 1024;                // bytes of one file
constexpr std::uint64_t content_budget = 4 * 1024 * 1024;              // bytes per thread
constexpr auto default_content_settle_time = std::chrono::seconds(1);  // since the last change
std::chrono::nanoseconds content_settle_time = default_content_settle_time;

// After the journal shows a change, paths are looked up, not watched, for this long: while
// changes keep coming, watching again after each would cost more lookups than it saves.
constexpr auto watch_pause_after_change = std::chrono::milliseconds(100);

struct CachedFile {
    // Kept open; requests get shares of it.
    std::shared_ptr<const http::FileHandle> anchor;
    http::FileMetadata metadata;  // of the file the path named when it was cached
    http::ValidatorMaterial material;
    std::shared_ptr<const std::filesystem::path> path;  // shared with the duplicates handed out
    CacheClock::time_point last_used;
    // The thread's receive count when the path was last found to name this file (whose status
    // `metadata` then holds); unknown until the first such lookup.
    http::ReceiveStamp checked;
    // The journal's generation when the path was last found to name this file while watched:
    // still so while the journal stays at it. 0: not watched.
    std::uint64_t watched = 0;
    // The status change time the last lookup found.
    std::chrono::system_clock::time_point changed;
    // The file's bytes, read when its status last changed at `content_changed`.
    std::shared_ptr<const std::string> content;
    std::chrono::system_clock::time_point content_changed;
    bool content_refused = false;  // the file system cannot read without waiting
};

struct ResolvedFileCache {
    std::unordered_map<std::string, CachedFile> files;      // by policy and path
    std::unordered_map<std::uint64_t, bool> lookup_inline;  // by device
    std::uint64_t content_bytes = 0;                        // held by the entries above
    // Changes to the watched paths; null when this thread cannot watch.
    std::unique_ptr<platform::PathChangeJournal> journal;
    bool journal_opened = false;
    http::ReceiveStamp looked;           // the receive count at the journal's last look
    CacheClock::time_point last_change;  // the last time the journal moved on

    // Looks at the journal unless its last look came after the request at `received` arrived;
    // answers its generation.
    std::uint64_t look_for_changes(http::ReceiveStamp received) {
        if (!received.not_after(looked)) {
            const std::uint64_t before = journal->generation();
            if (journal->look() != before) {
                last_change = CacheClock::now();
            }
            looked = http::current_receive_stamp();
        }
        return journal->generation();
    }
    // Starts watching `path` unless changes are coming too often to gain from it; answers the
    // generation the watch holds for, or 0 for none.
    std::uint64_t start_watching(const std::filesystem::path& path) {
        if (!journal_opened) {
            journal_opened = true;
            journal = platform::PathChangeJournal::open();
        }
        if (!journal || CacheClock::now() - last_change < watch_pause_after_change ||
            !journal->watch(path.native())) {
            return 0;
        }
        return journal->generation();
    }

    using Entry = std::unordered_map<std::string, CachedFile>::iterator;
    void drop_content(CachedFile& file) {
        if (file.content) {
            content_bytes -= file.content->size();
            file.content.reset();
        }
    }
    void erase(Entry entry) {
        drop_content(entry->second);
        files.erase(entry);
        ++erasures;
    }
    // Entries erased so far: while it stands still, a pointer to an entry stays valid (the
    // entries of an unordered map stay where they are when others come).
    std::uint64_t erasures = 0;
    bool sweeping = false;  // a sweep is waiting on this thread's loop
};

thread_local ResolvedFileCache resolved_files;

// Entries are otherwise dropped only to make room, so a thread whose requests stop coming
// would hold every file it cached open for ever, deleted ones and their disk space included.
// While the cache holds files, this closes the idle ones and the deleted ones every so often.
// Whether a file is deleted is asked on the blocking pool: on a network file system even the
// status of an open file may wait for the server.
boost::asio::awaitable<void> sweep_resolved_files() {
    ResolvedFileCache& cache = resolved_files;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!cache.files.empty()) {
        timer.expires_after(resolved_cache_sweep_period);
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            break;
        }
        const auto now = CacheClock::now();
        std::vector<std::shared_ptr<const http::FileHandle>> kept;
        for (auto item = cache.files.begin(); item != cache.files.end();) {
            auto next = std::next(item);
            if (now - item->second.last_used > resolved_cache_idle_limit) {
                cache.erase(item);
            } else {
                kept.push_back(item->second.anchor);
            }
            item = next;
        }
        if (kept.empty()) {
            continue;
        }
        auto job = [kept]() {
            std::vector<const http::FileHandle*> deleted;
            for (const auto& file : kept) {
                struct stat st {};
                if (::fstat(file->native_handle(), &st) == 0 && st.st_nlink == 0) {
                    deleted.push_back(file.get());
                }
            }
            return deleted;
        };
        auto deleted = co_await core::blocking_pool().run(std::move(job));
        if (!deleted || deleted->empty()) {
            continue;
        }
        // Requests ran meanwhile: only entries that still hold a deleted file go.
        for (auto item = cache.files.begin(); item != cache.files.end();) {
            auto next = std::next(item);
            if (std::find(deleted->begin(), deleted->end(), item->second.anchor.get()) !=
                deleted->end()) {
                cache.erase(item);
            }
            item = next;
        }
    }
    cache.sweeping = false;
}

void start_sweeping(ResolvedFileCache& cache) {
    if (cache.sweeping) {
        return;
    }
    if (boost::asio::io_context* loop = core::current_primary_context()) {
        cache.sweeping = true;
        boost::asio::co_spawn(*loop, sweep_resolved_files(), boost::asio::detached);
    }
}

// The root is part of the key: where links are denied, the root decides which directories of
// the path were checked for links when the file was opened. The path's text comes last, so a
// candidate is put together in its key and looked up before any path object is made.
struct CandidateKey {
    std::string text;
    std::size_t prefix = 0;

    CandidateKey() = default;
    CandidateKey(const std::filesystem::path& root, http::SymlinkPolicy policy,
                 std::size_t reserve) {
        start(root, policy, reserve);
    }
    // Starts the key of another candidate, in the text's storage.
    void start(const std::filesystem::path& root, http::SymlinkPolicy policy, std::size_t reserve) {
        text.clear();
        text.reserve(root.native().size() * 2 + reserve + 2);
        text.push_back(static_cast<char>('0' + static_cast<int>(policy)));
        text.append(root.native()).push_back('\0');
        prefix = text.size();
    }
    std::string_view path_text() const noexcept { return std::string_view(text).substr(prefix); }
    // As path /= name does for a name without separators.
    void append_name(std::string_view name) {
        if (text.size() > prefix && text.back() != '/') {
            text.push_back('/');
        }
        text.append(name);
    }
};

std::string cache_key(const std::filesystem::path& root, const std::filesystem::path& path,
                      http::SymlinkPolicy policy) {
    CandidateKey key(root, policy, path.native().size());
    key.text.append(path.native());
    return std::move(key.text);
}

std::chrono::system_clock::time_point statx_time(const struct statx_timestamp& t) {
    return http::file_time_point(t.tv_sec, t.tv_nsec);
}

struct PathState {
    http::FileMetadata metadata;
    std::chrono::system_clock::time_point changed;  // the status change time
};

// What `path` names now. With links denied, a link in the last place is looked at itself and
// so never matches the regular file that was cached.
std::optional<PathState> stat_path(const std::filesystem::path& path, http::SymlinkPolicy policy) {
    const int flags = policy == http::SymlinkPolicy::Allowed ? 0 : AT_SYMLINK_NOFOLLOW;
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
        return std::nullopt;
    }
    PathState state;
    state.changed = statx_time(stx.stx_ctime);
    http::FileMetadata& metadata = state.metadata;
    metadata.mode = stx.stx_mode;
    metadata.size = stx.stx_size;
    if (stx.stx_mask & STATX_BTIME) {
        metadata.creation_time = statx_time(stx.stx_btime);
    }
    metadata.last_access_time = statx_time(stx.stx_atime);
    metadata.last_write_time = statx_time(stx.stx_mtime);
    metadata.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    metadata.inode = stx.stx_ino;
    metadata.link_count = stx.stx_nlink;
    return state;
}

bool same_file(const http::FileMetadata& a, const http::FileMetadata& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.last_write_time == b.last_write_time;
}

// Local disk and memory file systems, whose lookups of cached paths do not wait.
bool lookups_never_wait(const std::filesystem::path& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case SQUASHFS_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

struct PathCheck {
    std::optional<PathState> state;
    std::optional<bool> lookup_inline;  // when it was asked for
};

// Reads a small file's bytes into its entry when they are in the page cache already (nothing
// waits for the disk on the event loop) and the file has settled; the next reuse tries again
// otherwise.
void keep_content(ResolvedFileCache& cache, CachedFile& cached) {
    const std::uint64_t size = cached.metadata.size;
    if (cached.content_refused || size == 0 || size > content_size_limit ||
        cache.content_bytes + size > content_budget ||
        std::chrono::system_clock::now() - cached.changed < content_settle_time) {
        return;
    }
    auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(size), '\0');
    std::size_t filled = 0;
    while (filled < bytes->size()) {
        iovec io{bytes->data() + filled, bytes->size() - filled};
        // Positional: the shared descriptor's file position is left alone.
        const ssize_t n = ::preadv2(cached.anchor->native_handle(), &io, 1,
                                    static_cast<off_t>(filled), RWF_NOWAIT);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) {
            cached.content_refused = true;
        }
        return;  // not in memory yet, shorter than its size, or an error: served from the file
    }
    cache.content_bytes += size;
    cached.content = std::move(bytes);
    cached.content_changed = cached.changed;
}

using CachedEntry = std::unordered_map<std::string, CachedFile>::iterator;

// Hands `out` a share of the cached file, as its status was last looked up.
void hand_out(CachedFile& cached, http::SymlinkPolicy policy, Resolved& out) {
    cached.last_used = CacheClock::now();
    // A share, not a duplicate: the file stays open for as long as this request needs it even
    // when the entry is dropped meanwhile.
    out.file.emplace(http::FileHandle::sharing(cached.anchor), cached.path, policy);
    // The share uses the cached descriptor's file position: leave it alone.
    out.file->set_keep_position(true);
    out.file->set_content(cached.content);
    out.metadata = cached.metadata;
    out.path = cached.path;
    out.path_info.reset();
    out.found_via_index = false;
    out.material = cached.material;
}

// Whether `now` (what the entry's path names now, looked up while the thread's receive count
// stood at `looked_up`) is still the cached file, whose entry then records the lookup; the
// entry is dropped otherwise.
bool recheck_entry(ResolvedFileCache& cache, CachedEntry entry, const std::optional<PathState>& now,
                   http::ReceiveStamp looked_up, std::uint64_t watched, bool inline_lookup) {
    if (!now || !now->metadata.is_regular() || !same_file(now->metadata, entry->second.metadata)) {
        cache.erase(entry);
        return false;
    }
    CachedFile& cached = entry->second;
    cached.metadata = now->metadata;
    cached.checked = looked_up;
    cached.watched = watched;
    cached.changed = now->changed;
    if (cached.content && cached.content_changed != now->changed) {
        cache.drop_content(cached);
    }
    if (!cached.content && inline_lookup) {
        keep_content(cache, cached);
    }
    return true;
}

enum class Reuse : std::uint8_t {
    Done,    // `out` holds the cached file
    Missed,  // not cached, or changed (and dropped)
    Check,   // cached on a file system whose lookups may wait: see reuse_cached_file_on_pool
};

// The usual case without a coroutine: a cached file whose path was looked up after the request
// arrived is reused as it is, one on a file system whose lookups of cached paths do not wait is
// checked right here.
// Whether the cached file can be handed out as it is: its path was looked up after the request
// arrived, or is watched and nothing changed.
bool entry_unchanged(ResolvedFileCache& cache, CachedFile& cached, http::ReceiveStamp received) {
    if (received.not_after(cached.checked)) {
        return true;
    }
    if (cached.watched != 0) {
        if (cache.look_for_changes(received) == cached.watched) {
            // Unchanged since the lookup, status change time included: the bytes can be taken
            // once the file has settled.
            if (!cached.content) {
                keep_content(cache, cached);
            }
            return true;
        }
        cached.watched = 0;
    }
    return false;
}

// Done: `found` points at the entry of `key`, which can be handed out now.
Reuse find_cached_file_now(const std::string& key, http::SymlinkPolicy policy,
                           http::ReceiveStamp received, CachedEntry::pointer& found) {
    ResolvedFileCache& cache = resolved_files;
    auto entry = cache.files.find(key);
    if (entry == cache.files.end()) {
        return Reuse::Missed;
    }
    CachedFile& cached = entry->second;
    found = &*entry;
    if (entry_unchanged(cache, cached, received)) {
        return Reuse::Done;
    }
    const auto known = cache.lookup_inline.find(cached.metadata.device);
    if (known == cache.lookup_inline.end() || !known->second) {
        return Reuse::Check;
    }
    // Watched first, looked up after: a change after the lookup then shows in the journal.
    const std::uint64_t watched = cache.start_watching(*cached.path);
    return recheck_entry(cache, entry, stat_path(*cached.path, policy),
                         http::current_receive_stamp(), watched, true)
               ? Reuse::Done
               : Reuse::Missed;
}

Reuse reuse_cached_file_now(const std::string& key, http::SymlinkPolicy policy,
                            http::ReceiveStamp received, Resolved& out) {
    CachedEntry::pointer found = nullptr;
    const Reuse reused = find_cached_file_now(key, policy, received, found);
    if (reused == Reuse::Done) {
        hand_out(found->second, policy, out);
    }
    return reused;
}

// The Check case of reuse_cached_file_now: the path is looked up on the blocking pool (and the
// first time, whether its file system may wait at all).
boost::asio::awaitable<bool> reuse_cached_file_on_pool(const std::string& key,
                                                       http::SymlinkPolicy policy, Resolved& out) {
    ResolvedFileCache& cache = resolved_files;
    auto entry = cache.files.find(key);
    if (entry == cache.files.end()) {
        co_return false;
    }
    const std::uint64_t device = entry->second.metadata.device;
    const bool ask = !cache.lookup_inline.contains(device);
    // The lookup on the pool starts after this.
    const http::ReceiveStamp looked_up = http::current_receive_stamp();
    auto job = [path = entry->second.path, policy, ask] {
        PathCheck check;
        check.state = stat_path(*path, policy);
        if (ask) {
            check.lookup_inline = lookups_never_wait(*path);
        }
        return check;
    };
    auto checked = co_await core::blocking_pool().run(std::move(job));
    if (!checked) {
        co_return false;
    }
    if (checked->lookup_inline) {
        cache.lookup_inline[device] = *checked->lookup_inline;
    }
    entry = cache.files.find(key);  // other requests of this thread ran meanwhile
    if (entry == cache.files.end()) {
        co_return false;
    }
    if (!recheck_entry(cache, entry, checked->state, looked_up, 0, false)) {
        co_return false;
    }
    hand_out(entry->second, policy, out);
    co_return true;
}

void remember_file(const Resolved& resolved, const std::filesystem::path& root,
                   http::SymlinkPolicy policy, http::ValidatorMaterial material) {
    const http::FileHandle* handle = resolved.file ? resolved.file->file() : nullptr;
    if (handle == nullptr || !resolved.metadata.is_regular()) {
        return;
    }
    ResolvedFileCache& cache = resolved_files;
    const auto now = CacheClock::now();
    if (cache.files.size() >= resolved_cache_capacity) {
        for (auto item = cache.files.begin(); item != cache.files.end();) {
            auto next = std::next(item);
            if (now - item->second.last_used > resolved_cache_idle_limit) {
                cache.erase(item);
            }
            item = next;
        }
    }
    if (cache.files.size() >= resolved_cache_capacity) {
        auto oldest = std::min_element(
            cache.files.begin(), cache.files.end(),
            [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
        cache.erase(oldest);
    }
    const int copy = ::fcntl(handle->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return;
    }
    CachedFile& cached = cache.files[cache_key(root, *resolved.path, policy)];
    cache.drop_content(cached);
    cached = CachedFile{std::make_shared<const http::FileHandle>(copy), resolved.metadata, material,
                        resolved.path, now};
    start_sweeping(cache);
}

// A regular file's descriptor is closed when its request is done with it: the cache above
// holds the file open for the next request, and parking every duplicate would pile them up.
void close_regular_file(http::FileDescriptor& file, const http::FileMetadata& metadata) {
    if (metadata.is_regular() && file.file() != nullptr) {
        http::FileHandle closing = file.take_file();
    }
}

// The directives the pipeline reads, read once per configuration.
struct FilePipelineSettings {
    bool has_root = false;
    // The first `root` entry's first argument; null when that entry has none.
    const core::ServerConfigurationValue* root_value = nullptr;
    // The root when it is plain text, which needs no request to interpolate.
    std::optional<std::filesystem::path> plain_root;
    std::vector<std::string> index_names;
    tl::expected<http::SymlinkPolicy, std::string> policy = http::SymlinkPolicy::Denied;
    bool trailing_slash_redirect = true;

    static FilePipelineSettings derive(const core::LayeredConfiguration& configuration);
};

struct Resolution {
    // The request path, percent-decoded: a view of the request's URI when there is nothing to
    // decode, or of `decoded_storage`. Read only until the file stages run.
    std::string_view decoded;
    std::string decoded_storage;
    http::ReceiveStamp received;  // of the request
    std::shared_ptr<const FilePipelineSettings> settings;
    std::optional<std::filesystem::path> interpolated_root;
    http::SymlinkPolicy policy = http::SymlinkPolicy::Denied;

    const std::filesystem::path& root() const noexcept {
        return interpolated_root ? *interpolated_root : *settings->plain_root;
    }
    const std::vector<std::string>& index_names() const noexcept { return settings->index_names; }
};

boost::asio::awaitable<std::variant<Found, NoneFound, Error>> find_index_file(
    const std::filesystem::path& base, std::span<const std::string> names,
    const Resolution& resolution, Resolved& out) {
    for (const std::string& name : names) {
        CandidateKey key(resolution.root(), resolution.policy, base.native().size() + name.size());
        key.text.append(base.native());
        key.append_name(name);
        const Reuse reused =
            reuse_cached_file_now(key.text, resolution.policy, resolution.received, out);
        if (reused == Reuse::Done ||
            (reused == Reuse::Check &&
             co_await reuse_cached_file_on_pool(key.text, resolution.policy, out))) {
            out.found_via_index = true;
            co_return Found{};
        }
        std::filesystem::path candidate(key.path_text());
        OpenResult opened = co_await http::file_descriptor_metadata(resolution.root(), candidate,
                                                                    resolution.policy);
        if (!opened) {
            const http::FileError& error = opened.error();
            if (is_not_found(error) || error.is(std::errc::not_a_directory)) {
                continue;
            }
            if (is_permission(error)) {
                co_return Error{
                    Kind::Forbidden, std::string(resolution.decoded), path_text(candidate), {}};
            }
            if (is_invalid_name(error)) {
                co_return Error{
                    Kind::BadRequest, std::string(resolution.decoded), std::nullopt, {}};
            }
            co_return io_error(error);
        }
        if (opened->second.is_directory()) {
            continue;  // the descriptor goes back to the cache with `opened`
        }
        out = Resolved{std::move(opened->first), opened->second,
                       std::make_shared<const std::filesystem::path>(std::move(candidate)),
                       std::nullopt, true};
        co_return Found{};
    }
    co_return NoneFound{};
}

// The segments beyond the `in_use` ones that form the file's path.
void add_path_info(Resolved& resolved, std::span<const std::string_view> segments,
                   std::size_t in_use, bool trailing_slash) {
    if (in_use >= segments.size()) {
        return;
    }
    std::string info;
    for (std::size_t i = in_use; i < segments.size(); ++i) {
        info.append("/").append(segments[i]);
    }
    if (trailing_slash) {
        info.append("/");
    }
    resolved.path_info = std::move(info);
}

// What each byte of a path segment asks for: nothing, the end of the segment, or a refusal.
enum class PathByte : std::uint8_t { Plain, Separator, Colon, Control };
constexpr std::array<PathByte, 256> path_byte_classes = [] {
    std::array<PathByte, 256> classes{};
    for (int b = 0; b < 0x20; ++b) {
        classes[static_cast<std::size_t>(b)] = PathByte::Control;
    }
    classes[0x7F] = PathByte::Control;
    classes[static_cast<unsigned char>('/')] = PathByte::Separator;
    classes[static_cast<unsigned char>('\\')] = PathByte::Separator;
    classes[static_cast<unsigned char>(':')] = PathByte::Colon;
    return classes;
}();

struct Parsed {};  // into the caller's ParsedPath

// The request path's segments in use (empty and "." ones left out) into `parsed`, or why it
// names no file. One pass over the bytes: every segment is looked at as it ends.
std::variant<Parsed, NotFound, Error> parse_path(const Resolution& resolution, ParsedPath& parsed) {
    const std::string_view decoded = resolution.decoded;
    if (decoded.empty() || decoded.front() != '/') {
        return NotFound{};
    }
    if (has_path_prefix(decoded)) {
        return Error{Kind::Forbidden, std::string(resolution.decoded), std::nullopt, {}};
    }
    parsed.segments.clear();
    const char* const begin = decoded.data();
    const char* const end = begin + decoded.size();
    const char* start = begin;
    bool colon = false;
    bool control = false;
    for (const char* at = begin;; ++at) {
        // Plain bytes, nearly all of a path, are passed over in a loop of their own.
        while (at != end && path_byte_classes[static_cast<unsigned char>(*at)] == PathByte::Plain) {
            ++at;
        }
        const PathByte kind =
            at == end ? PathByte::Separator : path_byte_classes[static_cast<unsigned char>(*at)];
        if (kind == PathByte::Colon) {
            colon = true;
            continue;
        }
        if (kind == PathByte::Control) {
            control = true;
            continue;
        }
        const std::string_view piece(start, static_cast<std::size_t>(at - start));
        if (!piece.empty() && piece != ".") {
            if (piece == ".." || colon) {
                return Error{Kind::Forbidden, std::string(resolution.decoded), std::nullopt, {}};
            }
            // A stage may have rewritten the URI after the head checks; a NUL would cut the name
            // short at the system call and other control bytes name nothing a client should
            // reach.
            if (control) {
                return Error{Kind::BadRequest, std::string(resolution.decoded), std::nullopt, {}};
            }
            parsed.segments.push_back(piece);
        }
        if (at == end) {
            break;
        }
        start = at + 1;
        colon = false;
        control = false;
    }
    parsed.trailing_slash = decoded.size() > 1 && decoded.back() == '/';
    return Parsed{};
}

// The candidate of the first `in_use` segments, as the cache of resolved files keys it.
// The text is what start, an append of the root and append_name for each segment make, sized
// once and then written: the segments are never empty and hold no separator.
void put_candidate_key(CandidateKey& key, const Resolution& resolution, const ParsedPath& parsed,
                       std::size_t in_use) {
    const std::string& root = resolution.root().native();
    const bool root_separator = !root.empty() && root.back() != '/';
    std::size_t size = 1 + root.size() + 1 + root.size();
    for (std::size_t i = 0; i < in_use; ++i) {
        size += parsed.segments[i].size() + 1;
    }
    if (in_use > 0 && !root_separator) {
        --size;
    }
    std::string& text = key.text;
    text.resize(size);
    char* at = text.data();
    *at++ = static_cast<char>('0' + static_cast<int>(resolution.policy));
    at = std::copy(root.begin(), root.end(), at);
    *at++ = '\0';
    key.prefix = static_cast<std::size_t>(at - text.data());
    at = std::copy(root.begin(), root.end(), at);
    for (std::size_t i = 0; i < in_use; ++i) {
        if (i > 0 || root_separator) {
            *at++ = '/';
        }
        at = std::copy(parsed.segments[i].begin(), parsed.segments[i].end(), at);
    }
}
CandidateKey candidate_key(const Resolution& resolution, const ParsedPath& parsed,
                           std::size_t in_use) {
    CandidateKey key;
    put_candidate_key(key, resolution, parsed, in_use);
    return key;
}

// The last request path of this thread whose whole path named a cached file that was reused,
// and that file's entry: requests one after another mostly name the same file, which then
// needs neither the path's parse nor its key nor the key's hash again. The key follows from
// the path, the root and the policy alone, so the entry holds for the same path under the
// same settings (held, so an equal pointer is the same settings) with a plain root, for as long
// as no entry was erased. Only a path without escapes and bytes above 0x7F is kept, so a request
// path equal to it has none either and needs no look for them.
struct LastWholePath {
    std::shared_ptr<const FilePipelineSettings> settings;
    std::string decoded;
    CachedEntry::pointer entry = nullptr;
    std::uint64_t erasures = 0;
};
thread_local LastWholePath last_whole_path;

// The usual case without a coroutine: the cached file the whole path names, when it can be
// handed out at once; null otherwise.
CachedFile* whole_path_file(const Resolution& resolution, const ParsedPath& parsed) {
    // Nothing here suspends, so one key per thread serves every request.
    thread_local CandidateKey key;
    put_candidate_key(key, resolution, parsed, parsed.segments.size());
    CachedEntry::pointer found = nullptr;
    if (find_cached_file_now(key.text, resolution.policy, resolution.received, found) !=
        Reuse::Done) {
        return nullptr;
    }
    if (!resolution.interpolated_root &&
        find_escape_or_non_ascii(resolution.decoded) == resolution.decoded.size()) {
        LastWholePath& last = last_whole_path;
        last.settings = resolution.settings;
        last.decoded.assign(resolution.decoded);
        last.entry = found;
        last.erasures = resolved_files.erasures;
    }
    return &found->second;
}

// whole_path_file for the path it last found, when that file can be handed out at once again.
// `same_path`: the request path is known to be that path.
CachedFile* last_whole_path_file(const Resolution& resolution, bool same_path = false) {
    const LastWholePath& last = last_whole_path;
    ResolvedFileCache& cache = resolved_files;
    if (last.entry == nullptr || last.erasures != cache.erasures ||
        last.settings != resolution.settings || resolution.interpolated_root ||
        (!same_path && last.decoded != resolution.decoded) ||
        !entry_unchanged(cache, last.entry->second, resolution.received)) {
        return nullptr;
    }
    return &last.entry->second;
}

// Fills `out` when a file (or directory) was found.
boost::asio::awaitable<std::variant<Found, NotFound, Error>> resolve(const Resolution& resolution,
                                                                     ParsedPath parsed,
                                                                     Resolved& out) {
    const auto& segments = parsed.segments;
    const bool trailing_slash = parsed.trailing_slash;
    std::size_t in_use = segments.size();
    for (;;) {
        const CandidateKey key = candidate_key(resolution, parsed, in_use);
        // A cached regular file cannot hold an index file: its probe would fail anyway.
        const Reuse reused =
            reuse_cached_file_now(key.text, resolution.policy, resolution.received, out);
        if (reused == Reuse::Done ||
            (reused == Reuse::Check &&
             co_await reuse_cached_file_on_pool(key.text, resolution.policy, out))) {
            add_path_info(out, segments, in_use, trailing_slash);
            co_return Found{};
        }
        std::filesystem::path candidate(key.path_text());
        if (!resolution.index_names().empty()) {
            auto index = co_await find_index_file(
                candidate, std::span(resolution.index_names()).first(1), resolution, out);
            if (std::holds_alternative<Found>(index)) {
                co_return Found{};
            }
            if (auto* error = std::get_if<Error>(&index)) {
                co_return std::move(*error);
            }
        }
        OpenResult opened = co_await http::file_descriptor_metadata(resolution.root(), candidate,
                                                                    resolution.policy);
        if (!opened) {
            const http::FileError& error = opened.error();
            if (is_not_found(error)) {
                co_return NotFound{};
            }
            if (is_permission(error)) {
                co_return Error{
                    Kind::Forbidden, std::string(resolution.decoded), path_text(candidate), {}};
            }
            if (is_invalid_name(error)) {
                co_return Error{
                    Kind::BadRequest, std::string(resolution.decoded), std::nullopt, {}};
            }
            if (error.is(std::errc::not_a_directory) && in_use > 0) {
                // A component is a file: it is the resource, the rest is path info.
                --in_use;
                continue;
            }
            co_return io_error(error);
        }
        out = Resolved{std::move(opened->first), opened->second,
                       std::make_shared<const std::filesystem::path>(std::move(candidate)),
                       std::nullopt, false};
        if (out.metadata.is_directory() && resolution.index_names().size() > 1) {
            Resolved index_file;
            auto index = co_await find_index_file(
                *out.path, std::span(resolution.index_names()).subspan(1), resolution, index_file);
            if (std::holds_alternative<Found>(index)) {
                out = std::move(index_file);
                co_return Found{};
            }
            if (auto* error = std::get_if<Error>(&index)) {
                co_return std::move(*error);
            }
        }
        add_path_info(out, segments, in_use, trailing_slash);
        co_return Found{};
    }
}

void put_u64(XXH3_state_t* state, std::uint64_t value) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    }
    XXH3_64bits_update(state, bytes, sizeof bytes);
}

bool trailing_slash_redirect_enabled(const core::LayeredConfiguration& configuration) {
    auto setting = core::lookup_layered(
        configuration, [](const core::ServerConfigurationBlock& block) -> std::optional<bool> {
            const auto* entries = block.find("trailing_slash_redirect");
            if (entries == nullptr || entries->empty() || entries->back().args.empty()) {
                return std::nullopt;
            }
            const bool* flag = entries->back().args.front().as_boolean();
            return !(flag != nullptr && !*flag);
        });
    return setting.value_or(true);
}

// Where the file stages' passes stopped to wait: in the forward pass at stages[at], which has
// begun, or, with `inverse`, in the inverse pass, the first `at` stages still to run theirs.
struct FileStagesRest {
    std::size_t at = 0;
    bool inverse = false;
};

// The file stages' forward pass, then their inverse pass, as far as they answer at once, without
// a coroutine: the result, or none with `rest` telling what is left to await. A stage's
// exception goes to the caller.
template <typename Hooks>
std::optional<core::PipelineResult> run_file_stages_now(const FileStages& stages,
                                                        http::HttpFileContext& context,
                                                        Hooks& hooks, FileStagesRest& rest) {
    auto forward = core::run_pipeline_forward_now(stages, context, hooks, rest.at);
    if (!forward) {
        return std::nullopt;
    }
    if (!*forward) {
        return tl::unexpected(std::move(forward->error()));
    }
    if constexpr (!std::is_same_v<Hooks, core::NoStageHooks>) {
        hooks.inverse_pass_follows();
    }
    std::optional<core::InverseResult> inverse =
        core::run_pipeline_inverse_now(**forward, context, hooks, rest.at);
    rest.inverse = !inverse;
    return inverse;
}

// What run_file_stages_now left, with the tracker's spans. A stage's exception is its failure.
boost::asio::awaitable<core::PipelineResult> finish_traced_file_stages(
    const FileStages& stages, http::HttpFileContext& context,
    StageSpanTracker<http::HttpFileContext>& tracker, FileStagesRest rest) {
    std::exception_ptr thrown;
    try {
        std::size_t left = rest.at;
        if (!rest.inverse) {
            auto forward =
                co_await core::run_pipeline_forward_from(stages, context, tracker, rest.at);
            if (!forward) {
                co_return tl::unexpected(std::move(forward.error()));
            }
            tracker.inverse_pass_follows();
            if (auto now = core::run_pipeline_inverse_now(*forward, context, tracker, left)) {
                co_return std::move(*now);
            }
        }
        co_return co_await core::run_pipeline_inverse(
            core::ExecutedStages<http::HttpFileContext>(std::span(stages).first(left)), context,
            tracker);
    } catch (...) {
        thrown = std::current_exception();
    }
    co_return stage_failure(thrown);
}

}  // namespace

tl::expected<http::SymlinkPolicy, std::string> read_symlink_policy(
    const core::LayeredConfiguration& configuration) {
    using Policy = tl::expected<http::SymlinkPolicy, std::string>;
    auto policy = core::lookup_layered(
        configuration, [](const core::ServerConfigurationBlock& block) -> std::optional<Policy> {
            const auto* entries = block.find("disable_symlinks");
            if (entries == nullptr || entries->empty()) {
                return std::nullopt;
            }
            const auto& entry = entries->back();
            if (entry.args.empty()) {
                return Policy(http::SymlinkPolicy::Denied);
            }
            const core::ServerConfigurationValue& value = entry.args.front();
            if (const bool* flag = value.as_boolean()) {
                return Policy(*flag ? http::SymlinkPolicy::Denied : http::SymlinkPolicy::Allowed);
            }
            if (value.is_string() || value.is_interpolated()) {
                const std::string text =
                    http::value_as_interpolated_string(value, http::RequestVariables{})
                        .value_or(std::string());
                std::string lower = text;
                std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
                    return (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c);
                });
                if (lower == "if_not_owner") {
                    return Policy(http::SymlinkPolicy::IfNotOwner);
                }
                return Policy(tl::unexpect, "invalid disable_symlinks value: '" + text +
                                                "'. Expected 'false', 'true', or 'if_not_owner'");
            }
            return Policy(http::SymlinkPolicy::Denied);
        });
    return policy.value_or(Policy(http::SymlinkPolicy::Denied));
}

namespace {

FilePipelineSettings FilePipelineSettings::derive(const core::LayeredConfiguration& configuration) {
    FilePipelineSettings out;
    const auto roots = core::collect_directive_entries(configuration, "root");
    out.has_root = !roots.empty();
    if (out.has_root && !roots.front()->args.empty()) {
        out.root_value = &roots.front()->args.front();
        if (const std::string* text = out.root_value->as_string()) {
            out.plain_root = std::filesystem::path(*text);
        }
    }
    const auto indexes = core::collect_directive_entries(configuration, "index");
    if (indexes.empty()) {
        out.index_names = {"index.html", "index.htm", "index.xhtml"};
    } else {
        for (const auto* entry : indexes) {
            for (const auto& arg : entry->args) {
                if (const std::string* name = arg.as_string()) {
                    out.index_names.push_back(*name);
                }
            }
        }
    }
    out.policy = read_symlink_policy(configuration);
    out.trailing_slash_redirect = trailing_slash_redirect_enabled(configuration);
    return out;
}

}  // namespace

core::PipelineResult stage_failure(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) {
            throw;
        }
        return tl::unexpected(core::PipelineError::failed(e.what()));
    } catch (const std::exception& e) {
        return tl::unexpected(core::PipelineError::failed(e.what()));
    }
}

std::string compute_validator_material(const std::filesystem::path& path, std::uint64_t size,
                                       std::chrono::system_clock::time_point last_write) {
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    const std::string& bytes = path.native();
    std::uint64_t counter = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (is_separator(bytes[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < bytes.size() && !is_separator(bytes[end])) {
            ++end;
        }
        const std::size_t n = end - i;
        const bool dot_segment = n == 1 && bytes[i] == '.' && i > 0 && is_separator(bytes[i - 1]);
        if (!dot_segment) {
            XXH3_64bits_update(state, bytes.data() + i, n);
            const std::uint64_t sum = counter + n;
            counter = (sum >> 2) | (sum << 62);
        }
        i = end;
    }
    put_u64(state, counter);
    put_u64(state, size);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(last_write.time_since_epoch()).count();
    put_u64(state,
            last_write.time_since_epoch().count() < 0 ? 0 : static_cast<std::uint64_t>(seconds));
    const std::uint64_t h = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int k = 0; k < 16; ++k) {
        out[static_cast<std::size_t>(k)] = digits[(h >> (60 - 4 * k)) & 0xF];
    }
    return out;
}

}  // namespace tarvex::http_server

template <>
struct std::coroutine_traits<boost::asio::awaitable<tarvex::core::PipelineResult>,
                             tarvex::http::HttpFileContext&, const tarvex::http_server::FileStages&,
                             std::size_t, bool, bool>
    : tarvex::http_server::RecycledCoroutine<
          tarvex::core::PipelineResult, tarvex::http::HttpFileContext&,
          const tarvex::http_server::FileStages&, std::size_t, bool, bool> {};

namespace tarvex::http_server {
namespace {

// Whether the file stages' forward pass goes on after a stage's result; `failed` takes the
// failure that ends it.
bool forward_goes_on(core::StageResult& step, std::optional<core::PipelineError>& failed) {
    if (!step) {
        failed = std::move(step.error());
        return false;
    }
    return *step != core::StageControl::Stop;
}

// The file stages' forward pass from stages[from] on, then their inverse pass, as the executor
// runs them without hooks (core::run_pipeline_forward step for step). With `first_checked`,
// stages[from] is known not to skip and to have given nothing at once, so it is awaited
// straight away; with `forward_done`, the forward pass ran up to `from` and only the inverse
// pass is left. A stage's exception is its failure.
boost::asio::awaitable<core::PipelineResult> run_file_stages_from(
    http::HttpFileContext& file_context, const FileStages& stages, std::size_t from,
    bool first_checked, bool forward_done) {
    std::exception_ptr thrown;
    try {
        std::size_t ran = from;
        std::optional<core::PipelineError> failed;
        for (bool first = first_checked; !forward_done && ran < stages.size(); first = false) {
            const auto& stage = stages[ran++];
            std::optional<core::StageResult> now;
            if (!first) {
                if (stage->skips(file_context)) {
                    continue;
                }
                now = stage->run_now(file_context);
            }
            // Not a conditional expression: g++ 12 mishandles co_await in one.
            if (!now) {
                now = co_await stage->run(file_context);
            }
            if (!forward_goes_on(*now, failed)) {
                break;
            }
        }
        const core::ExecutedStages<http::HttpFileContext> executed{std::span(stages).first(ran)};
        if (failed) {
            co_return tl::unexpected(std::move(*failed));
        }
        if (!core::has_inverse_pass(executed)) {
            co_return core::PipelineResult{};
        }
        core::NoStageHooks none;
        co_return co_await core::run_pipeline_inverse(executed, file_context, none);
    } catch (...) {
        thrown = std::current_exception();
    }
    co_return stage_failure(thrown);
}

}  // namespace

namespace {

// The file resolution's span. It has no children, so it is handed over whole once resolution
// has ended, as one completed-span record; it is sampled when resolution begins, as its start
// would be. A resolution abandoned midway still hands its span over, as incomplete.
class ResolveSpan {
  public:
    ResolveSpan() = default;
    ResolveSpan(const ResolveSpan&) = delete;
    ResolveSpan& operator=(const ResolveSpan&) = delete;
    ~ResolveSpan() {
        if (open()) {
            ends_ = 0;
            status = std::string(incomplete_pipeline_text);
            end();
        }
    }

    // The texts viewed must outlive the span's hand-over: the record copies them then.
    void begin(const obs::ObservabilityEmitter& emitter, std::string_view parent,
               std::string_view request_path, const std::filesystem::path& root,
               const obs::SharedControlPlaneMetadata& control_plane) {
        parent_ = parent;
        control_plane_ = &control_plane;
        starts_[0] = obs::AttributeRef::owned("tarvex.file_resolve.request_path", request_path);
        starts_[1] = obs::AttributeRef::owned("tarvex.file_resolve.root_path",
                                              path_text_view(root, root_path_));
        if (const auto& sampler = emitter.sampler();
            sampler && !obs::should_sample(*sampler, stage_span_start(obs::to_event(record())))) {
            return;
        }
        emitter_ = &emitter;
        start_unix_nano_ = obs::span_clock_unix_nano();
    }
    bool open() const { return emitter_ != nullptr; }
    // For a resolution that the coroutine takes over and begins anew: nothing is handed over.
    void abandon() noexcept { emitter_ = nullptr; }
    void add_end(obs::AttributeRef attribute) { ends_array_[ends_++] = attribute; }
    void end() {
        end_unix_nano_ = std::max(obs::span_clock_unix_nano(), start_unix_nano_);
        const obs::ObservabilityEmitter& emitter = *std::exchange(emitter_, nullptr);
        obs::emit_span(emitter, record());
    }

    std::optional<std::string> status;
    std::string resolved_path;  // what an end attribute may view, when the path is not text
    std::string last_candidate;

  private:
    obs::SpanStepRecord record() const {
        obs::SpanStepRecord r;
        r.parent_key = parent_;
        r.name = obs::FixedText("tarvex.pipeline.file_resolve");
        r.start_attributes = std::span<const obs::AttributeRef>(starts_.data(), starts_.size());
        if (status) {
            r.status = *status;
        }
        r.end_attributes = std::span<const obs::AttributeRef>(ends_array_.data(), ends_);
        r.control_plane = control_plane_;
        r.start_unix_nano = start_unix_nano_;
        r.end_unix_nano = end_unix_nano_;
        return r;
    }

    const obs::ObservabilityEmitter* emitter_ = nullptr;  // null: no span, or handed over
    std::string_view parent_;
    std::string root_path_;  // the root's text, when its path is not text as it stands
    const obs::SharedControlPlaneMetadata* control_plane_ = nullptr;
    std::array<obs::AttributeRef, 2> starts_;
    std::array<obs::AttributeRef, 2> ends_array_;
    std::size_t ends_ = 0;
    std::uint64_t start_unix_nano_ = 0;
    std::uint64_t end_unix_nano_ = 0;
};

}  // namespace

boost::asio::awaitable<FileOutcome> run_file_pipeline(
    http::HttpContext& context, const FileStages& stages,
    std::optional<std::chrono::steady_clock::duration> time_left,
    const std::optional<obs::SpanKey>& pipeline_span_key,
    const observability::SharedControlPlaneMetadata& control_plane, RequestDeadline* deadline) {
    if (!context.request) {
        co_return FileOutcome{};
    }
    static const obs::ObservabilityEmitter no_emitter;
    const obs::ObservabilityEmitter& emitter = context.emitter ? *context.emitter : no_emitter;

    Resolution resolution;
    resolution.received = context.request->received;
    {
        const std::string_view raw = context.request->uri.path();
        const std::size_t special = find_escape_or_non_ascii(raw);
        if (special == raw.size()) {
            resolution.decoded = raw;  // plain ASCII without escapes: valid as it is
        } else {
            if (raw.find('%', special) == std::string_view::npos) {
                resolution.decoded = raw;
            } else {
                resolution.decoded = http::percent_decode_lenient(raw, resolution.decoded_storage);
            }
            if (!http::is_valid_utf8(resolution.decoded.substr(special))) {
                co_return failure(Kind::BadRequest, std::string(raw));
            }
        }
    }

    resolution.settings = core::settings_for<FilePipelineSettings>(context.configuration);
    const FilePipelineSettings& settings = *resolution.settings;
    if (!settings.has_root) {
        co_return FileOutcome{};
    }
    if (!settings.plain_root) {
        std::optional<std::string> root_text;
        if (settings.root_value != nullptr) {
            root_text = http::interpolate_request_value(*settings.root_value, context);
        }
        if (!root_text) {
            co_return invalid_input("HTTP root must be a string");
        }
        resolution.interpolated_root = std::filesystem::path(std::move(*root_text));
    }
    if (!settings.policy) {
        co_return invalid_input(settings.policy.error());
    }
    resolution.policy = *settings.policy;

    // The parent of the resolution's span and of the file stages' spans. `resolution` and the
    // caller's key outlive the span.
    const bool spans = pipeline_span_key && emitter.wants_traces();
    ResolveSpan resolve_span;
    if (spans) {
        resolve_span.begin(emitter, *pipeline_span_key, resolution.decoded, resolution.root(),
                           control_plane);
    }

    Resolved resolved;
    std::variant<Found, NotFound, Error> outcome = NotFound{};
    ParsedPath path;
    if (CachedFile* cached = last_whole_path_file(resolution)) {
        hand_out(*cached, resolution.policy, resolved);
        outcome = Found{};
    } else if (auto parsed = parse_path(resolution, path); std::holds_alternative<Parsed>(parsed)) {
        if (CachedFile* found = whole_path_file(resolution, path)) {
            hand_out(*found, resolution.policy, resolved);
            outcome = Found{};
        } else {
            outcome = co_await resolve(resolution, std::move(path), resolved);
        }
    } else if (auto* error = std::get_if<Error>(&parsed)) {
        outcome = std::move(*error);
    }

    if (resolve_span.open()) {
        std::optional<std::string>& status = resolve_span.status;
        auto outcome_is = [&](std::string_view value) {
            resolve_span.add_end(obs::AttributeRef::fixed("tarvex.file_resolve.outcome", value));
        };
        if (std::holds_alternative<Found>(outcome)) {
            outcome_is("resolved");
            // `resolved` holds the path until the span is handed over, just below.
            resolve_span.add_end(obs::AttributeRef::owned(
                "tarvex.file_resolve.resolved_path",
                path_text_view(*resolved.path, resolve_span.resolved_path)));
        } else if (std::holds_alternative<NotFound>(outcome)) {
            outcome_is("not_found");
        } else {
            const Error& error = std::get<Error>(outcome);
            switch (error.kind) {
                case Kind::Forbidden:
                    outcome_is("forbidden");
                    if (error.last_candidate) {
                        resolve_span.last_candidate = *error.last_candidate;
                        resolve_span.add_end(
                            obs::AttributeRef::owned("tarvex.file_resolve.last_candidate_path",
                                                     resolve_span.last_candidate));
                    }
                    status = "forbidden: " + error.message;
                    if (error.last_candidate) {
                        status->append(" (last candidate: ")
                            .append(*error.last_candidate)
                            .append(")");
                    }
                    break;
                case Kind::BadRequest:
                    outcome_is("bad_request");
                    status = "bad request: " + error.message;
                    break;
                default:
                    outcome_is("error");
                    status = "file resolution I/O error: " + error.message;
                    break;
            }
        }
        resolve_span.end();
    }

    if (std::holds_alternative<NotFound>(outcome)) {
        co_return FileOutcome{};
    }
    if (auto* error = std::get_if<Error>(&outcome)) {
        auto& fields = http::request_log_fields_mut(context);
        fields["tarvex.file_resolve.request_path"] = std::string(resolution.decoded);
        fields["tarvex.file_resolve.root_path"] = path_text(resolution.root());
        fields["tarvex.file_resolve.outcome"] =
            std::string(error->kind == Kind::Forbidden    ? "forbidden"
                        : error->kind == Kind::BadRequest ? "bad_request"
                                                          : "error");
        if (error->kind == Kind::Forbidden && error->last_candidate) {
            fields["tarvex.file_resolve.last_candidate_path"] = *error->last_candidate;
        }
        co_return tl::unexpected(std::move(*error));
    }

    http::ValidatorMaterial material;
    if (resolved.material) {
        material = *resolved.material;
    } else {
        material = compute_validator_material(*resolved.path, resolved.metadata.size,
                                              resolved.metadata.last_write_time);
        remember_file(resolved, resolution.root(), resolution.policy, material);
    }

    if ((resolved.metadata.is_directory() || resolved.found_via_index) &&
        settings.trailing_slash_redirect) {
        // The redirect names the request's current URL, with the location prefix that the URI
        // has lost by now put back. While no stage has changed the URI, that is the URL as the
        // client spelled it.
        const http::Uri& current = context.request->uri;
        const auto* stripped = context.extensions.get<LocationPrefixStripped>();
        const bool unchanged =
            context.received_uri &&
            (stripped ? current == stripped->stripped : current == *context.received_uri);
        const http::Uri& target = unchanged ? *context.received_uri : current;
        const std::string_view prefix =
            unchanged || stripped == nullptr ? std::string_view() : stripped->prefix;
        if (target.has_path() && target.path().back() != '/') {
            std::string path_and_query(prefix);
            path_and_query.append(target.path());
            path_and_query.append("/");
            // A rewritten path may start with "//" (or "/\"), which a client reads as the
            // name of another host: the redirect names the same resource with one "/".
            if (const std::size_t run = path_and_query.find_first_not_of("/\\"); run > 1)
                path_and_query.replace(0, std::min(run, path_and_query.size()), "/");
            if (auto query = target.query()) {
                path_and_query.append("?").append(*query);
            }
            auto location =
                http::Uri::from_parts(target.scheme(), target.authority(), path_and_query);
            if (location && http::is_writable_header_value(location->to_string())) {
                http::HttpResponseMessage redirect;
                redirect.status = 301;
                redirect.version = http::HttpVersion::Http11;
                redirect.headers.append("location", location->to_string());
                context.response.reset();
                context.response = http::HttpResponse::custom(std::move(redirect));
                if (!emitter.sinks().empty()) {
                    obs::MetricEvent metric;
                    metric.name = "tarvex.http.server.redirects";
                    metric.description = "Number of HTTP redirects emitted by the server.";
                    metric.unit = "{redirect}";
                    metric.instrument = obs::InstrumentKind::counter();
                    metric.value = std::uint64_t{1};
                    metric.attributes.push_back({"http.response.status_code", std::int64_t{301}});
                    metric.attributes.push_back(
                        {"tarvex.http.redirect.reason", obs::FixedText("trailing_slash")});
                    metric.exemplar_context =
                        trace_context_of(context.extensions.get<http::RequestTrace>());
                    obs::emit_event(emitter, std::move(metric));
                }
                if (resolved.file) {
                    close_regular_file(*resolved.file, resolved.metadata);
                }
                co_return FileOutcome{};
            }
        }
    }

    if (resolved.path_info) {
        context.path_info = *resolved.path_info;
    } else {
        context.path_info.emplace();
    }

    http::FileDescriptor no_file;
    http::HttpFileContext file_context(context, resolution.root(),
                                       std::move(resolved.file ? *resolved.file : no_file));
    file_context.metadata = resolved.metadata;
    file_context.set_path(std::move(resolved.path));
    file_context.validator_material = material;
    file_context.path_info = std::move(resolved.path_info);

    // Held in a struct with a provided constructor: an empty optional on its own has its whole
    // storage cleared first, for every untraced request.
    struct Tracker {
        Tracker() {}
        std::optional<StageSpanTracker<http::HttpFileContext>> value;
    } tracker_slot;
    std::optional<StageSpanTracker<http::HttpFileContext>>& tracker = tracker_slot.value;
    if (emitter.wants_traces()) {
        // The caller's key outlives the tracker.
        tracker.emplace(emitter, spans ? std::string_view(*pipeline_span_key) : std::string_view(),
                        "file", control_plane);
    }
    StageSpanTracker<http::HttpFileContext>* hooks = tracker ? &*tracker : nullptr;

    std::optional<core::PipelineResult> result;
    // A deadline of the caller's may end the stages by cancelling them: the file is closed
    // before the cancellation goes on.
    std::exception_ptr cancelled;
    try {
        // Stages that answer at once run here, and no deadline can cut them: it bounds the
        // first stage that waits and what follows it.
        FileStagesRest rest;
        try {
            if (hooks != nullptr) {
                result = run_file_stages_now(stages, file_context, *hooks, rest);
            } else {
                core::NoStageHooks none;
                result = run_file_stages_now(stages, file_context, none, rest);
            }
        } catch (...) {
            result = stage_failure(std::current_exception());
        }
        if (!result) {
            // What is left: the forward pass from the stage that waits, or the inverse pass of
            // the first rest.at stages (those after them have no inverse).
            boost::asio::awaitable<core::PipelineResult> left =
                hooks != nullptr
                    ? finish_traced_file_stages(stages, file_context, *hooks, rest)
                    : run_file_stages_from(file_context, stages, rest.at, true, rest.inverse);
            if (time_left) {
                result = co_await with_deadline(std::move(left), *time_left, deadline);
            } else {
                result = co_await std::move(left);
            }
        }
    } catch (...) {
        cancelled = std::current_exception();
    }
    if (tracker) {
        tracker->close();
    }
    close_regular_file(file_context.file, file_context.metadata);
    if (cancelled) {
        std::rethrow_exception(cancelled);
    }
    if (!result) {
        co_return failure(Kind::Timeout, "file stages timed out");
    }
    if (!*result) {
        co_return failure(Kind::Pipeline, result->error().to_string());
    }
    co_return FileOutcome{};
}

}  // namespace tarvex::http_server

// The coroutines of file stages that wait (a FastCGI script), their frames kept per thread.
template <>
struct std::coroutine_traits<
    boost::asio::awaitable<tarvex::http_server::FileOutcome>,
    std::shared_ptr<const tarvex::http_server::FilePipelineSettings>, tarvex::http::HttpFileContext,
    const tarvex::http_server::FileStages&, tarvex::http_server::FileStagesRest,
    std::optional<std::chrono::steady_clock::duration>, tarvex::http_server::RequestDeadline*,
    tarvex::http_server::StageSpanTracker<tarvex::http::HttpFileContext>*>
    : tarvex::http_server::RecycledCoroutine<
          tarvex::http_server::FileOutcome,
          std::shared_ptr<const tarvex::http_server::FilePipelineSettings>,
          tarvex::http::HttpFileContext, const tarvex::http_server::FileStages&,
          tarvex::http_server::FileStagesRest, std::optional<std::chrono::steady_clock::duration>,
          tarvex::http_server::RequestDeadline*,
          tarvex::http_server::StageSpanTracker<tarvex::http::HttpFileContext>*> {};

namespace tarvex::http_server {
namespace {

// The file stages from stages[from] on, whose run_now gave nothing (or, with `forward_done`, the
// inverse pass alone, the forward pass having run up to `from`), as run_file_pipeline runs them.
// `settings` holds the root the file context refers to.
boost::asio::awaitable<FileOutcome> finish_file_stages(
    [[maybe_unused]] std::shared_ptr<const FilePipelineSettings> settings,
    http::HttpFileContext file_context, const FileStages& stages, FileStagesRest rest,
    std::optional<std::chrono::steady_clock::duration> time_left, RequestDeadline* deadline,
    StageSpanTracker<http::HttpFileContext>* tracker) {
    std::optional<core::PipelineResult> result;
    std::exception_ptr cancelled;
    try {
        boost::asio::awaitable<core::PipelineResult> left =
            tracker != nullptr
                ? finish_traced_file_stages(stages, file_context, *tracker, rest)
                : run_file_stages_from(file_context, stages, rest.at, true, rest.inverse);
        if (time_left) {
            result = co_await with_deadline(std::move(left), *time_left, deadline);
        } else {
            result = co_await std::move(left);
        }
    } catch (...) {
        cancelled = std::current_exception();
    }
    if (tracker != nullptr) {
        tracker->close();
    }
    close_regular_file(file_context.file, file_context.metadata);
    if (cancelled) {
        std::rethrow_exception(cancelled);
    }
    if (!result) {
        co_return failure(Kind::Timeout, "file stages timed out");
    }
    if (!*result) {
        co_return failure(Kind::Pipeline, result->error().to_string());
    }
    co_return FileOutcome{};
}

}  // namespace

FilePipelineStart start_file_pipeline(
    http::HttpContext& context, const FileStages& stages,
    const std::optional<obs::SpanKey>& pipeline_span_key,
    const observability::SharedControlPlaneMetadata& control_plane,
    std::optional<std::chrono::steady_clock::duration> time_left, RequestDeadline* deadline,
    FileStageTracker* tracker_slot) {
    auto later = [&] {
        return FilePipelineStart{std::nullopt,
                                 run_file_pipeline(context, stages, time_left, pipeline_span_key,
                                                   control_plane, deadline)};
    };
    if (!context.request) {
        return {FileOutcome{}, std::nullopt};
    }
    // Stage spans need a tracker that outlives what is given to await.
    const bool traced = context.emitter && context.emitter->wants_traces();
    if (traced && tracker_slot == nullptr) {
        return later();
    }
    Resolution resolution;
    resolution.received = context.request->received;
    const std::string_view raw = context.request->uri.path();
    const bool last_path = raw == last_whole_path.decoded;
    if (!last_path && find_escape_or_non_ascii(raw) != raw.size()) {
        return later();
    }
    resolution.decoded = raw;
    resolution.settings = core::settings_for<FilePipelineSettings>(context.configuration);
    const FilePipelineSettings& settings = *resolution.settings;
    if (!settings.has_root) {
        return {FileOutcome{}, std::nullopt};
    }
    if (!settings.plain_root || !settings.policy) {
        return later();
    }
    resolution.policy = *settings.policy;

    // The resolution's span begins where run_file_pipeline begins it; `resolution` and the
    // caller's key outlive it.
    ResolveSpan resolve_span;
    if (traced && pipeline_span_key) {
        resolve_span.begin(*context.emitter, *pipeline_span_key, resolution.decoded,
                           resolution.root(), control_plane);
    }
    // Only a cached file whose whole path can be reused at once; the coroutine looks again
    // for anything else, which these attempts leave for it as they found it (a changed entry
    // is dropped either way).
    CachedFile* cached = last_path ? last_whole_path_file(resolution, true) : nullptr;
    if (cached == nullptr) {
        ParsedPath path;
        if (!std::holds_alternative<Parsed>(parse_path(resolution, path)) ||
            (cached = whole_path_file(resolution, path)) == nullptr) {
            resolve_span.abandon();
            return later();
        }
    }
    if (resolve_span.open()) {
        resolve_span.add_end(obs::AttributeRef::fixed("tarvex.file_resolve.outcome", "resolved"));
        // The cache holds the path until the span is handed over, just below.
        resolve_span.add_end(
            obs::AttributeRef::owned("tarvex.file_resolve.resolved_path",
                                     path_text_view(*cached->path, resolve_span.resolved_path)));
        resolve_span.end();
    }
    // A cached file is a regular file with its material, neither a directory nor an index
    // file, and has no path info: no redirect applies. It is handed out as hand_out does, but
    // straight into the file context.
    context.path_info.emplace();
    cached->last_used = CacheClock::now();
    http::HttpFileContext file_context(context, resolution.root(), std::in_place,
                                       http::FileHandle::sharing(cached->anchor), cached->path,
                                       resolution.policy);
    file_context.file.set_keep_position(true);
    file_context.file.set_content(cached->content);
    file_context.metadata = cached->metadata;
    file_context.set_path(cached->path);
    file_context.validator_material = cached->material;

    StageSpanTracker<http::HttpFileContext>* tracker = nullptr;
    if (traced) {
        // The caller's key outlives the tracker.
        tracker_slot->emplace(
            *context.emitter,
            pipeline_span_key ? std::string_view(*pipeline_span_key) : std::string_view(), "file",
            control_plane);
        tracker = &**tracker_slot;
    }

    // The passes as run_file_pipeline runs them, as long as every stage answers at once.
    std::optional<core::PipelineResult> result;
    std::exception_ptr thrown;
    try {
        FileStagesRest rest;
        if (tracker != nullptr) {
            result = run_file_stages_now(stages, file_context, *tracker, rest);
        } else {
            core::NoStageHooks none;
            result = run_file_stages_now(stages, file_context, none, rest);
        }
        if (!result) {
            return {std::nullopt,
                    finish_file_stages(std::move(resolution.settings), std::move(file_context),
                                       stages, rest, time_left, deadline, tracker)};
        }
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) {
        try {
            result = stage_failure(thrown);
        } catch (...) {
            if (tracker != nullptr) {
                tracker->close();
            }
            close_regular_file(file_context.file, file_context.metadata);
            throw;
        }
    }
    if (tracker != nullptr) {
        tracker->close();
    }
    close_regular_file(file_context.file, file_context.metadata);
    if (!*result) {
        return {failure(Kind::Pipeline, result->error().to_string()), std::nullopt};
    }
    return {FileOutcome{}, std::nullopt};
}

namespace detail {
void set_content_settle_time_for_testing(std::chrono::nanoseconds settle) {
    content_settle_time = settle;
}
}  // namespace detail

}  // namespace tarvex::http_server
