#include "types/http/file_descriptor.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace tarvex::http {

namespace {

using Clock = std::chrono::steady_clock;

// Tests move the cache's clock forward instead of sleeping, so that ageing does not depend on
// how fast a loaded machine opens files.
std::atomic<std::int64_t> clock_offset_ns{0};
std::atomic<bool> clock_frozen{false};
std::atomic<std::int64_t> frozen_at_ns{0};

Clock::time_point cache_now() {
    if (clock_frozen.load(std::memory_order_relaxed)) {
        return Clock::time_point(std::chrono::nanoseconds(frozen_at_ns.load()));
    }
    return Clock::now() + std::chrono::nanoseconds(clock_offset_ns.load(std::memory_order_relaxed));
}
constexpr auto reuse_window = std::chrono::milliseconds(200);
constexpr std::size_t purge_threshold = 256;
// Remembered failures live in entries of their own; past this many entries the ones
// that hold nothing but a failure are dropped, so that requests for ever new missing
// paths cannot grow the cache without bound.
constexpr std::size_t failure_entry_limit = 4096;

constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // a FIFO must not hang a pool thread

bool fresh(Clock::time_point stamp, Clock::time_point now) {
    return now - stamp < reuse_window;
}

std::atomic<bool> force_component_walk{false};
std::atomic<bool> openat2_missing{false};

// ---------------------------------------------------------------------------
// Opening

FileResult<FileHandle> open_plain(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), read_flags);
    if (fd < 0)
        return tl::unexpected(FileError::from_errno(errno));
    return FileHandle(fd);
}

// The components of `path` below `root`, or nothing when `path` does not lie under it.
std::optional<std::vector<std::string>> components_below(const std::filesystem::path& root,
                                                         const std::filesystem::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r) {
        if (r->empty())
            continue;  // a trailing separator
        while (p != path.end() && p->empty())
            ++p;
        if (p == path.end() || *r != *p)
            return std::nullopt;
        ++p;
    }
    std::vector<std::string> below;
    for (; p != path.end(); ++p) {
        if (!p->empty())
            below.push_back(p->string());
    }
    return below;
}

FileError escapes_root() {
    return FileError(std::make_error_code(std::errc::permission_denied),
                     "path escapes the serving root");
}

FileResult<FileHandle> open_beneath_openat2(int root_fd, const std::string& relative) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(read_flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    for (int attempt = 0;; ++attempt) {
        long fd = syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof(how));
        if (fd >= 0)
            return FileHandle(static_cast<int>(fd));
        int error = errno;
        // A concurrent rename can make the kernel ask us to retry.
        if (error == EAGAIN && attempt < 8)
            continue;
        if (error == ENOSYS)
            openat2_missing.store(true, std::memory_order_relaxed);
        if (error == ELOOP)
            return tl::unexpected(FileError::symlinks_not_allowed());
        if (error == EXDEV)
            return tl::unexpected(escapes_root());
        return tl::unexpected(FileError::from_errno(error));
    }
}

// Walks the components one descriptor at a time, never following a link: what it
// checked is what it opens.
FileResult<FileHandle> open_beneath_walk(int root_fd, const std::vector<std::string>& parts) {
    FileHandle dir;
    int at = root_fd;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (!last) {
            int fd = ::openat(at, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return tl::unexpected(FileError::from_errno(errno));
            FileHandle next(fd);
            struct stat st {};
            if (::fstat(fd, &st) != 0)
                return tl::unexpected(FileError::from_errno(errno));
            if (S_ISLNK(st.st_mode))
                return tl::unexpected(FileError::symlinks_not_allowed());
            dir = std::move(next);
            at = dir.native_handle();
            continue;
        }
        int fd = ::openat(at, parts[i].c_str(), read_flags | O_NOFOLLOW);
        if (fd < 0) {
            int error = errno;
            if (error == ELOOP)
                return tl::unexpected(FileError::symlinks_not_allowed());
            return tl::unexpected(FileError::from_errno(error));
        }
        return FileHandle(fd);
    }
    int fd = ::openat(at, ".", read_flags);
    if (fd < 0)
        return tl::unexpected(FileError::from_errno(errno));
    return FileHandle(fd);
}

// Follows a link whose descriptor (O_PATH, not followed) is `link_fd` and whose owner
// is `link_owner`, when its target has the same owner.
FileResult<FileHandle> follow_owned_link(int at, int link_fd, uid_t link_owner, int open_flags) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
    if (n < 0)
        return tl::unexpected(FileError::from_errno(errno));
    target.resize(static_cast<std::size_t>(n));
    // The link's text is read from the link we checked, so swapping the link now
    // changes nothing; the owner test is made on the target we actually opened.
    int fd = ::openat(at, target.c_str(), open_flags);
    if (fd < 0)
        return tl::unexpected(FileError::from_errno(errno));
    FileHandle opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return tl::unexpected(FileError::from_errno(errno));
    if (st.st_uid != link_owner)
        return tl::unexpected(FileError::symlinks_not_allowed());
    return opened;
}

FileResult<FileHandle> open_beneath_owner_checked(int root_fd,
                                                  const std::vector<std::string>& parts) {
    FileHandle dir;
    int at = root_fd;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const char* name = parts[i].c_str();
        if (last) {
            int fd = ::openat(at, name, read_flags | O_NOFOLLOW);
            if (fd >= 0)
                return FileHandle(fd);
            if (errno != ELOOP)
                return tl::unexpected(FileError::from_errno(errno));
        }
        int link = ::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (link < 0)
            return tl::unexpected(FileError::from_errno(errno));
        FileHandle link_handle(link);
        struct stat st {};
        if (::fstat(link, &st) != 0)
            return tl::unexpected(FileError::from_errno(errno));
        if (!S_ISLNK(st.st_mode)) {
            // The last component was a link a moment ago and is not now: it is being
            // swapped under us; refuse rather than guess.
            if (last)
                return tl::unexpected(FileError::symlinks_not_allowed());
            dir = std::move(link_handle);
            at = dir.native_handle();
            continue;
        }
        auto followed =
            follow_owned_link(at, link, st.st_uid, last ? read_flags : O_PATH | O_CLOEXEC);
        if (!followed || last)
            return followed;
        dir = std::move(*followed);
        at = dir.native_handle();
    }
    int fd = ::openat(at, ".", read_flags);
    if (fd < 0)
        return tl::unexpected(FileError::from_errno(errno));
    return FileHandle(fd);
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty())
            out.push_back('/');
        out.append(part);
    }
    return out.empty() ? std::string(".") : out;
}

std::chrono::system_clock::time_point to_time_point(std::int64_t sec, std::uint32_t nsec) {
    return file_time_point(sec, nsec);
}

// ---------------------------------------------------------------------------
// The per-thread cache

// Where links are checked, the root decides which directories were checked, so a file opened
// under one root says nothing about the same path under another: the root is part of the key
// then (and empty when links are allowed).
// The key is text (the policy, the root, then the path as written): a path spelled in two ways
// only makes two entries, never a wrong match, and hashing text is much cheaper than comparing
// paths component by component.
std::string cache_key(const std::filesystem::path& path, SymlinkPolicy policy,
                      const std::filesystem::path& root) {
    const std::string& root_text = policy == SymlinkPolicy::Allowed ? std::string() : root.native();
    std::string key;
    key.reserve(root_text.size() + path.native().size() + 2);
    key.push_back(static_cast<char>('0' + static_cast<int>(policy)));
    key.append(root_text).push_back('\0');
    key.append(path.native());
    return key;
}

struct ReleasedFile {
    FileHandle file;
    Clock::time_point released_at;
};

struct FileCacheEntry {
    std::vector<ReleasedFile> released;  // newest last
    std::optional<FileError> last_failure;
    std::optional<Clock::time_point> failed_at;
};

struct FileCache;
thread_local bool cache_gone = false;  // trivially destructible: readable during thread exit

struct FileCache {
    std::unordered_map<std::string, FileCacheEntry> entries;
    std::size_t size = 0;   // parked files over all entries
    bool sweeping = false;  // a sweep is waiting on this thread's loop
    ~FileCache() { cache_gone = true; }

    void purge_stale(Clock::time_point now) {
        for (auto it = entries.begin(); it != entries.end();) {
            auto& released = it->second.released;
            std::size_t before = released.size();
            std::erase_if(released,
                          [&](const ReleasedFile& f) { return !fresh(f.released_at, now); });
            size -= before - released.size();
            it = released.empty() ? entries.erase(it) : std::next(it);
        }
    }

    void record_failure(const std::string& key, const FileError& error) {
        if (entries.size() >= failure_entry_limit) {
            std::erase_if(entries, [](const auto& item) { return item.second.released.empty(); });
        }
        auto& entry = entries[key];
        entry.last_failure = error;
        entry.failed_at = cache_now();
    }
};

thread_local FileCache thread_cache;

FileCache* current_cache() {
    return cache_gone ? nullptr : &thread_cache;
}

// How often a thread with parked files closes the stale ones.
constexpr auto sweep_period = std::chrono::seconds(1);

// A parked file goes stale after the reuse window, but was closed only when the cache grew
// past the purge threshold or its path was opened again: a thread whose requests stop coming
// would hold it open for ever, a deleted file and its disk space included. While files are
// parked, this closes the stale ones every so often.
boost::asio::awaitable<void> sweep_parked_files() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        FileCache* cache = current_cache();
        if (cache == nullptr)
            co_return;
        if (cache->size == 0) {
            cache->sweeping = false;
            co_return;
        }
        timer.expires_after(sweep_period);
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec)
            co_return;
        if (FileCache* now = current_cache())
            now->purge_stale(cache_now());
    }
}

void start_sweeping(FileCache& cache) {
    if (cache.sweeping)
        return;
    if (boost::asio::io_context* loop = core::current_primary_context()) {
        cache.sweeping = true;
        boost::asio::co_spawn(*loop, sweep_parked_files(), boost::asio::detached);
    }
}

// statx of `name` relative to `at` (AT_EMPTY_PATH with "" for the descriptor itself).
FileResult<FileMetadata> statx_metadata(int at, const char* name, int flags) {
    FileMetadata metadata;
    struct statx stx {};
    if (::statx(at, name, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) == 0) {
        metadata.mode = stx.stx_mode;
        metadata.size = stx.stx_size;
        if (stx.stx_mask & STATX_BTIME) {
            metadata.creation_time = to_time_point(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
        }
        metadata.last_access_time = to_time_point(stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec);
        metadata.last_write_time = to_time_point(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
        metadata.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
        metadata.inode = stx.stx_ino;
        metadata.link_count = stx.stx_nlink;
        return metadata;
    }
    if (errno != ENOSYS)
        return tl::unexpected(FileError::from_errno(errno));
    struct stat st {};
    if (::fstatat(at, name, &st, flags) != 0)
        return tl::unexpected(FileError::from_errno(errno));
    metadata.mode = st.st_mode;
    metadata.size = static_cast<std::uint64_t>(st.st_size);
    metadata.last_access_time = to_time_point(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    metadata.last_write_time = to_time_point(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    metadata.device = st.st_dev;
    metadata.inode = st.st_ino;
    metadata.link_count = st.st_nlink;
    return metadata;
}

FileResult<FileMetadata> metadata_of(int fd) {
    return statx_metadata(fd, "", AT_EMPTY_PATH);
}

// Device, inode, size and modification time (to the nanosecond): a file renamed into
// place differs in the inode, one rewritten in place in size or time.
bool same_identity(const FileMetadata& a, const FileMetadata& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.last_write_time == b.last_write_time;
}

struct ReuseCheck {
    bool same = false;
    std::optional<FileMetadata> metadata;  // of the open file, when it is the same
};

// Blocking: whether `path` still names the file open as `file`, with its metadata.
ReuseCheck check_reuse(const std::filesystem::path& path, int file) {
    ReuseCheck check;
    auto at_path = statx_metadata(AT_FDCWD, path.c_str(), 0);
    if (!at_path)
        return check;
    auto open_file = metadata_of(file);
    if (!open_file || !same_identity(*at_path, *open_file))
        return check;
    check.same = true;
    check.metadata = std::move(*open_file);
    return check;
}

FileError pool_refused() {
    return FileError(std::make_error_code(std::errc::resource_unavailable_try_again),
                     "can't spawn blocking task for file I/O");
}

struct OpenedWithMetadata {
    FileResult<FileHandle> file;
    std::optional<FileResult<FileMetadata>> metadata;  // when asked for and the open worked
};

}  // namespace

// ---------------------------------------------------------------------------
// Public pieces

FileError FileError::from_errno(int error) {
    std::error_code code(error, std::system_category());
    return FileError(code, code.message());
}

FileError FileError::symlinks_not_allowed() {
    return FileError(std::make_error_code(std::errc::permission_denied), "symlinks not allowed");
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        shared_ = std::move(other.shared_);
    }
    return *this;
}

void FileHandle::close() noexcept {
    if (shared_) {
        fd_ = -1;
        shared_.reset();
        return;
    }
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

FileResult<FileMetadata> read_file_metadata(const FileHandle& file) {
    return metadata_of(file.native_handle());
}

FileDescriptor::FileDescriptor(FileHandle file, std::filesystem::path path, SymlinkPolicy policy,
                               std::filesystem::path root)
    : file_(std::move(file)),
      path_(std::make_shared<const std::filesystem::path>(std::move(path))),
      root_(policy == SymlinkPolicy::Allowed || root.empty()
                ? nullptr
                : std::make_shared<const std::filesystem::path>(std::move(root))),
      symlink_policy_(policy) {}

FileDescriptor::FileDescriptor(FileHandle file, std::shared_ptr<const std::filesystem::path> path,
                               SymlinkPolicy policy,
                               std::shared_ptr<const std::filesystem::path> root)
    : file_(std::move(file)),
      path_(std::move(path)),
      root_(policy == SymlinkPolicy::Allowed ? nullptr : std::move(root)),
      symlink_policy_(policy) {}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      root_(std::move(other.root_)),
      content_(std::move(other.content_)),
      keep_position_(other.keep_position_),
      symlink_policy_(other.symlink_policy_) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        release_file_descriptor(*this);
        file_ = std::move(other.file_);
        path_ = std::move(other.path_);
        root_ = std::move(other.root_);
        content_ = std::move(other.content_);
        keep_position_ = other.keep_position_;
        symlink_policy_ = other.symlink_policy_;
    }
    return *this;
}

const std::filesystem::path& FileDescriptor::no_path() noexcept {
    static const std::filesystem::path empty;
    return empty;
}

void release_file_descriptor(FileDescriptor& descriptor) {
    if (!descriptor.file_.is_open())
        return;
    if (!descriptor.keep_position_) {
        ::lseek(descriptor.file_.native_handle(), 0, SEEK_SET);  // a failed rewind is ignored
    }
    FileCache* cache = current_cache();
    if (cache == nullptr) {
        descriptor.file_.close();  // the thread is ending
        return;
    }
    auto now = cache_now();
    if (cache->size >= purge_threshold)
        cache->purge_stale(now);
    const std::filesystem::path& root =
        descriptor.root_ ? *descriptor.root_ : FileDescriptor::no_path();
    auto& entry = cache->entries[cache_key(descriptor.path(), descriptor.symlink_policy_, root)];
    entry.released.push_back(ReleasedFile{std::move(descriptor.file_), now});
    ++cache->size;
    start_sweeping(*cache);
}

std::size_t parked_file_count() {
    FileCache* cache = current_cache();
    return cache == nullptr ? 0 : cache->size;
}

FileResult<FileHandle> open_file_checked_blocking(const std::filesystem::path& root,
                                                  const std::filesystem::path& path,
                                                  SymlinkPolicy policy) {
    if (policy == SymlinkPolicy::Allowed)
        return open_plain(path);
    auto below = components_below(root, path);
    if (!below || below->empty())
        return open_plain(path);
    for (const auto& part : *below) {
        if (part == "..")
            return tl::unexpected(escapes_root());
    }
    std::erase(*below, std::string("."));

    int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0)
        return tl::unexpected(FileError::from_errno(errno));
    FileHandle root_handle(root_fd);

    if (policy == SymlinkPolicy::IfNotOwner)
        return open_beneath_owner_checked(root_fd, *below);
    if (!force_component_walk.load(std::memory_order_relaxed) &&
        !openat2_missing.load(std::memory_order_relaxed)) {
        auto opened = open_beneath_openat2(root_fd, join(*below));
        if (opened || !openat2_missing.load(std::memory_order_relaxed))
            return opened;
    }
    return open_beneath_walk(root_fd, *below);
}

boost::asio::awaitable<FileResult<FileHandle>> open_file_checked(std::filesystem::path root,
                                                                 std::filesystem::path path,
                                                                 SymlinkPolicy policy) {
    // A named job: g++ 12 mishandles temporaries with destructors inside co_await.
    auto job = [root = std::move(root), path = std::move(path), policy] {
        return open_file_checked_blocking(root, path, policy);
    };
    auto opened = co_await core::blocking_pool().run(std::move(job));
    if (!opened)
        co_return tl::unexpected(pool_refused());
    co_return std::move(*opened);
}

namespace {

// The descriptor, with its metadata when asked for. Both public openers return this
// coroutine's result as it is, so an open makes one coroutine frame, not two.
template <bool want_metadata>
using Opened =
    std::conditional_t<want_metadata, std::pair<FileDescriptor, FileMetadata>, FileDescriptor>;

template <bool want_metadata>
boost::asio::awaitable<FileResult<Opened<want_metadata>>> open_cached(std::filesystem::path root,
                                                                      std::filesystem::path path,
                                                                      SymlinkPolicy policy) {
    std::string key = cache_key(path, policy, root);
    if (policy == SymlinkPolicy::Allowed)
        root.clear();  // as the key: links are not checked, so no root is kept

    // The newest parked file, if it is fresh; older parked files of the key stay.
    std::optional<FileHandle> parked;
    if (FileCache* cache = current_cache()) {
        auto it = cache->entries.find(key);
        if (it != cache->entries.end() && it->second.last_failure) {
            if (fresh(*it->second.failed_at, cache_now())) {
                co_return tl::unexpected(*it->second.last_failure);
            }
            it->second.last_failure.reset();
            it->second.failed_at.reset();
        }
        if (it != cache->entries.end() && !it->second.released.empty()) {
            auto& released = it->second.released;
            auto now = cache_now();
            if (fresh(released.back().released_at, now)) {
                parked.emplace(std::move(released.back().file));
                released.pop_back();
                --cache->size;
            } else {
                // The newest is stale, so every older one is too.
                cache->size -= released.size();
                released.clear();
            }
        }
    }

    if (parked) {
        // A file replaced on disk since it was parked (a deploy renaming a new version
        // into place, say) must not be served from the old handle.
        int fd = parked->native_handle();
        auto job = [path, fd] { return check_reuse(path, fd); };
        auto check = co_await core::blocking_pool().run(std::move(job));
        if (check && check->same) {
            FileDescriptor descriptor(std::move(*parked), std::move(path), policy, root);
            if constexpr (want_metadata) {
                co_return std::make_pair(std::move(descriptor), std::move(*check->metadata));
            } else {
                co_return descriptor;
            }
        }
        parked.reset();
        if (check && !check->same) {
            // Anything parked for the key is older still: of the replaced file too.
            if (FileCache* cache = current_cache()) {
                auto it = cache->entries.find(key);
                if (it != cache->entries.end()) {
                    cache->size -= it->second.released.size();
                    it->second.released.clear();
                }
            }
        }
    }

    // One trip to the pool for the open and, when asked for, the metadata.
    auto job = [root, path, policy] {
        OpenedWithMetadata out{open_file_checked_blocking(root, path, policy), std::nullopt};
        if (out.file && want_metadata)
            out.metadata = metadata_of(out.file->native_handle());
        return out;
    };
    auto opened = co_await core::blocking_pool().run(std::move(job));
    if (!opened)
        co_return tl::unexpected(pool_refused());
    auto failed = [&](const FileError& error) {
        if (FileCache* cache = current_cache())
            cache->record_failure(key, error);
        return tl::unexpected(error);
    };
    if (!opened->file)
        co_return failed(opened->file.error());
    if (opened->metadata && !*opened->metadata)
        co_return failed(opened->metadata->error());
    FileDescriptor descriptor(std::move(*opened->file), std::move(path), policy, std::move(root));
    if constexpr (want_metadata) {
        co_return std::make_pair(std::move(descriptor), std::move(**opened->metadata));
    } else {
        co_return descriptor;
    }
}

}  // namespace

boost::asio::awaitable<FileResult<FileDescriptor>> open_file_descriptor(std::filesystem::path root,
                                                                        std::filesystem::path path,
                                                                        SymlinkPolicy policy) {
    return open_cached<false>(std::move(root), std::move(path), policy);
}

boost::asio::awaitable<FileResult<std::pair<FileDescriptor, FileMetadata>>>
file_descriptor_metadata(std::filesystem::path root, std::filesystem::path path,
                         SymlinkPolicy policy) {
    return open_cached<true>(std::move(root), std::move(path), policy);
}

std::chrono::system_clock::time_point file_time_point(std::int64_t seconds,
                                                      std::int64_t nanoseconds) noexcept {
    using clock = std::chrono::system_clock;
    using std::chrono::duration_cast;
    constexpr auto lowest = duration_cast<std::chrono::seconds>(clock::duration::min()).count();
    constexpr auto highest = duration_cast<std::chrono::seconds>(clock::duration::max()).count();
    // One second inside each end, so that the nanoseconds cannot carry past it either.
    if (seconds <= lowest)
        return clock::time_point::min();
    if (seconds >= highest)
        return clock::time_point::max();
    return clock::time_point(duration_cast<clock::duration>(std::chrono::seconds(seconds)) +
                             duration_cast<clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

namespace detail {
void use_component_walk_for_testing(bool enabled) {
    force_component_walk.store(enabled, std::memory_order_relaxed);
}

void freeze_cache_clock_for_testing(bool frozen) {
    if (frozen) {
        frozen_at_ns.store(cache_now().time_since_epoch().count());
        clock_frozen.store(true);
    } else {
        clock_offset_ns.store(frozen_at_ns.load() - Clock::now().time_since_epoch().count());
        clock_frozen.store(false);
    }
}

void close_parked_files_for_testing() {
    if (FileCache* cache = current_cache()) {
        cache->entries.clear();
        cache->size = 0;
    }
}

void advance_cache_clock_for_testing(std::chrono::nanoseconds by) {
    if (clock_frozen.load()) {
        frozen_at_ns.fetch_add(by.count());
    } else {
        clock_offset_ns.fetch_add(by.count());
    }
}
}  // namespace detail

}  // namespace tarvex::http
