/*
 * Takes, keeps alive and gives up lock files in a shared folder. `acme_dist_lock` repeats
 * `lock_attempt` on the blocking pool until it wins, fails or runs out of budget; a win starts a
 * heartbeat coroutine that shares one `State` with the returned guard. The lock ends through
 * `release_dist_lock`, which does the file work on the pool, or through the guard's destructor,
 * which does it in place; both stop the heartbeat first. Ownership is proved by the owner text and
 * start time in the file's JSON header, so a refresh may change the heartbeat time but must leave
 * those two alone.
 */
#include "modules/tls-acme/dist_lock.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "core/runtime.hpp"
#include "modules/tls-acme/cache.hpp"
#include "types/tls/private_files.hpp"

namespace tarvex::tls_acme {

namespace json = boost::json;

// Shared by the guard, the heartbeat coroutine and the release job, so it lives until the last of
// them is finished. The first four fields are set before the heartbeat starts and not changed
// afterwards; `stopped` is atomic because it may be set from another thread than the one running
// the heartbeat.
struct DistLockGuard::State {
    std::filesystem::path folder;
    std::string key;
    std::string owner;
    std::uint64_t started_at_unix = 0;
    std::atomic<bool> stopped{false};
    std::shared_ptr<boost::asio::steady_timer> heartbeat_timer;
};

namespace {

std::atomic<std::uint64_t> aside_counter{0};

std::uint64_t unix_seconds() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_nanos() {
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// Boost.JSON parses an integer as signed when it fits and as unsigned only beyond that, so both
// kinds must be accepted. Negative numbers and fractions are refused.
std::optional<std::uint64_t> as_unsigned(const json::value& v) {
    if (v.is_uint64()) {
        return v.get_uint64();
    }
    if (v.is_int64() && v.get_int64() >= 0) {
        return static_cast<std::uint64_t>(v.get_int64());
    }
    return std::nullopt;
}

std::optional<std::string> read_fd(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read before any data arrived; that is no failure, so it is
        // tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        // Lock headers are small; anything larger is not one of ours.
        if (out.size() > 65536) {
            return std::nullopt;
        }
    }
}

std::optional<std::string> read_path(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    auto bytes = read_fd(fd);
    ::close(fd);
    return bytes;
}

// Ignores the heartbeat time, which changes with each refresh while the lock stays the same one.
bool is_ours(std::string_view bytes, const std::string& owner, std::uint64_t started) {
    auto header = read_lock_header(bytes);
    return header && header->owner == owner && header->started_at_unix == started;
}

// The process id and the counter keep calls on one host from picking the same name. The first call
// in process 812 for "lock_a" gives ".lock_a.aside.812-0". It stays in the same folder so that the
// rename does not cross file systems.
std::filesystem::path aside_path(const std::filesystem::path& folder, const std::string& key) {
    // A name beginning with "." is never read as a cache entry nor swept.
    return folder / fmt::format(".{}.aside.{}-{}", key, ::getpid(), aside_counter.fetch_add(1));
}

// Puts a file moved aside back under its name, unless someone made a new one meanwhile.
void restore(const std::filesystem::path& aside, const std::filesystem::path& path) {
    // RENAME_NOREPLACE makes the check for a newer file and the move a single step; a plain rename
    // would overwrite a lock created in between. If the move fails, the copy set aside is deleted.
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        ::unlink(aside.c_str());
    }
}

// Takes the file away from its name in one rename, then checks that what was taken is
// exactly what was judged stale: a holder that refreshed in between, or a new holder, gets
// its file back.
bool break_lock_file(const std::filesystem::path& folder, const std::string& key,
                     const std::string& judged) {
    const std::filesystem::path path = folder / key;
    const std::filesystem::path aside = aside_path(folder, key);
    // Of several processes breaking the same file, one rename succeeds and the others find the
    // name gone and return false.
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        return false;
    }
    auto taken = read_path(aside);
    // The whole text is compared, heartbeat included, so a refresh made after the file was judged
    // shows up as a difference.
    if (taken && *taken == judged) {
        ::unlink(aside.c_str());
        return true;
    }
    restore(aside, path);
    return false;
}

LockAttempt held(std::string owner, std::uint64_t age) {
    LockAttempt out;
    out.kind = LockAttempt::Kind::Held;
    out.owner = std::move(owner);
    out.age = age;
    return out;
}

LockAttempt failed(std::string error) {
    LockAttempt out;
    out.kind = LockAttempt::Kind::Failed;
    out.error = std::move(error);
    return out;
}

void stop_heartbeat(DistLockGuard::State& state) {
    // The flag is set before the cancel, so a heartbeat woken by it sees the flag and ends. The
    // cancel is posted because a timer must not be used from two threads at once, and the captured
    // pointer keeps the timer alive until it runs.
    state.stopped.store(true);
    if (auto timer = state.heartbeat_timer) {
        boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
}

// Waits first and refreshes afterwards, since the header was just written when this starts. It
// holds `state` by value, so the guard may go away while a refresh is under way.
boost::asio::awaitable<void> dist_lock_heartbeat(std::shared_ptr<DistLockGuard::State> state) {
    auto timer = state->heartbeat_timer;
    while (!state->stopped.load()) {
        timer->expires_after(kLockHeartbeatInterval);
        boost::system::error_code ec;
        // The error code is not examined: a cancelled wait is recognised by `stopped`, checked
        // next.
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (state->stopped.load()) {
            co_return;
        }
        auto job = [state] {
            return refresh_lock_heartbeat(state->folder, state->key, state->owner,
                                          state->started_at_unix);
        };
        std::optional<bool> refreshed = co_await core::blocking_pool().run(job);
        // No result means that the job did not complete, which says nothing about the lock, so the
        // loop goes on. A plain false means that the file is gone or belongs to someone else, and
        // ends the heartbeat for good.
        if (refreshed && !*refreshed) {
            co_return;
        }
    }
}

}  // namespace

// The field names must match the list in `read_lock_header`; otherwise a fresh lock would look
// unparseable to its peers and to its own holder.
std::string write_lock_header(const LockHeader& header) {
    json::object o;
    o["owner"] = header.owner;
    o["started_at_unix"] = header.started_at_unix;
    o["heartbeat_at_unix"] = header.heartbeat_at_unix;
    o["label"] = header.label;
    o["directory"] = header.directory;
    return json::serialize(o);
}

Result<LockHeader> read_lock_header(std::string_view bytes) {
    auto values = read_cache_record(
        bytes, {"owner", "started_at_unix", "heartbeat_at_unix", "label", "directory"}, {});
    if (!values) {
        return tl::unexpected(values.error());
    }
    // The values are indexed in the order of the names requested above, so the two must be changed
    // together.
    const auto& v = *values;
    auto started = as_unsigned(v[1]);
    auto heartbeat = as_unsigned(v[2]);
    if (!v[0].is_string() || !started || !heartbeat || !v[3].is_string() || !v[4].is_string()) {
        return tl::unexpected(Error("invalid type"));
    }
    return LockHeader{std::string(v[0].get_string()), *started, *heartbeat,
                      std::string(v[3].get_string()), std::string(v[4].get_string())};
}

// Walks the text as UTF-8: the lead byte gives the width, and a multi-byte character becomes a
// single "_". "münchen" turns into "m_nchen", and the limit of 64 counts characters, not bytes. A
// sequence cut off at the end simply ends the loop.
std::string sanitised_lock_host(std::string_view host) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < host.size() && characters < 64; ++characters) {
        const auto c = static_cast<unsigned char>(host[i]);
        std::size_t width = 1;
        if (c >= 0xf0) {
            width = 4;
        } else if (c >= 0xe0) {
            width = 3;
        } else if (c >= 0xc0) {
            width = 2;
        }
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        out += plain ? static_cast<char>(c) : '_';
        i += width;
    }
    return out;
}

// The clock value tells apart two attempts made by one process, which would otherwise share host
// and process id.
std::string lock_owner_text() {
    const char* env = std::getenv("HOSTNAME");
    std::string host = env != nullptr ? sanitised_lock_host(env) : std::string("tarvex");
    return fmt::format("{}-{}-{}", host, ::getpid(), unix_nanos());
}

// Makes one try and never waits. A stale file is removed but not taken over in the same call: the
// result is still Held, with an owner beginning "stale-broken:", and the caller has to try again
// and compete like the others.
LockAttempt lock_attempt(const std::filesystem::path& folder, const std::string& key,
                         const std::string& label, const std::string& directory) {
    if (!is_valid_cache_key(key) || key.size() < 5 || !key.starts_with("lock_")) {
        return failed("invalid lock key: " + key);
    }
    if (auto made = tls::create_private_directories(folder); !made) {
        return failed(made.error().message());
    }
    const std::filesystem::path path = folder / key;
    LockHeader header{lock_owner_text(), unix_seconds(), 0, label, directory};
    header.heartbeat_at_unix = header.started_at_unix;
    // O_CREAT with O_EXCL lets exactly one of several simultaneous creators succeed; the rest get
    // EEXIST. This is the step that decides who holds the lock. Mode 0600 keeps the file to its
    // own user.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string bytes = write_lock_header(header);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // Saved first, because closing and unlinking may overwrite `errno`. The partial
                // file is removed so that peers need not wait for it to age.
                const int err = errno;
                ::close(fd);
                ::unlink(path.c_str());
                return failed(
                    fmt::format("cannot write {}: {}", path.string(), std::strerror(err)));
            }
            done += static_cast<std::size_t>(n);
        }
        (void)::fsync(fd);
        ::close(fd);
        LockAttempt out;
        out.kind = LockAttempt::Kind::Acquired;
        out.owner = header.owner;
        out.started_at_unix = header.started_at_unix;
        return out;
    }
    // An existing file means a peer; other errors, such as a missing permission, would not go away
    // by waiting and are reported as failures.
    if (errno != EEXIST) {
        return failed(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
    }
    const std::uint64_t now = unix_seconds();
    auto bytes = read_path(path);
    if (bytes) {
        if (auto peer = read_lock_header(*bytes)) {
            const std::uint64_t age =
                peer->heartbeat_at_unix > now ? 0 : now - peer->heartbeat_at_unix;
            // The limit itself still counts as live: a heartbeat at 1000 is respected at 1300 and
            // broken from 1301 on.
            if (age <= kLockStaleSeconds) {
                return held(peer->owner, age);
            }
            if (break_lock_file(folder, key, *bytes)) {
                return held("stale-broken:" + peer->owner, age);
            }
            // The file changed or vanished between reading and breaking, so the owner read above
            // may no longer be the holder and is not named.
            return held("unknown (mid-write)", 0);
        }
    }
    // Reached when the file could not be read or parsed. A creator is briefly in that state
    // between creating the file and finishing its header, so the modification time has to show
    // more than 30 seconds of rest before it is broken.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return held("unknown (mid-write)", 0);
    }
    const std::uint64_t modified = st.st_mtime < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtime);
    const std::uint64_t age = modified > now ? 0 : now - modified;
    // Breaking needs the bytes that were read, as it compares them with what it takes away. A file
    // that could not be read at all is therefore reported as held, whatever its age.
    if (age > 30 && bytes && break_lock_file(folder, key, *bytes)) {
        return held("stale-broken:unparseable", age);
    }
    return held("unknown (mid-write)", age);
}

bool refresh_lock_heartbeat(const std::filesystem::path& folder, const std::string& key,
                            const std::string& owner, std::uint64_t started_at_unix) {
    // Read and rewritten through one descriptor: whatever happens to the name meanwhile, only
    // the file that was checked is written. A reader that meets the short rewrite sees an
    // unparseable, freshly modified file, which counts as held.
    const std::filesystem::path path = folder / key;
    // Opened without O_CREAT, so a lock that was broken or released is not brought back to life by
    // its former holder.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    auto bytes = read_fd(fd);
    auto header = bytes ? read_lock_header(*bytes) : Result<LockHeader>(tl::unexpected(Error("")));
    if (!header || header->owner != owner || header->started_at_unix != started_at_unix) {
        ::close(fd);
        return false;
    }
    header->heartbeat_at_unix = unix_seconds();
    const std::string fresh = write_lock_header(*header);
    // Writes at offset 0 explicitly, since reading left the file position at the end. The cut
    // comes after the write and removes the old tail if the new header is shorter.
    if (::pwrite(fd, fresh.data(), fresh.size(), 0) == static_cast<ssize_t>(fresh.size())) {
        (void)::ftruncate(fd, static_cast<off_t>(fresh.size()));
        (void)::fsync(fd);
    }
    ::close(fd);
    // Tells that the lock was still ours, not that the write went through; after a failed write
    // the heartbeat carries on and tries again at its next turn.
    return true;
}

void release_lock_file(const std::filesystem::path& folder, const std::string& key,
                       const std::string& owner, std::uint64_t started_at_unix) {
    const std::filesystem::path path = folder / key;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    auto bytes = read_fd(fd);
    struct stat ours {};
    // Device and inode are noted while the file is open, as they identify it after the rename.
    // Comparing bytes would not do: a refresh still in flight may rewrite the heartbeat, but it
    // does so in place and keeps the inode.
    const bool checked =
        bytes && is_ours(*bytes, owner, started_at_unix) && ::fstat(fd, &ours) == 0;
    ::close(fd);
    if (!checked) {
        return;
    }
    // Moved aside first, so the file deleted is the very file that was checked.
    const std::filesystem::path aside = aside_path(folder, key);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        return;
    }
    struct stat taken {};
    if (::stat(aside.c_str(), &taken) == 0 && taken.st_ino == ours.st_ino &&
        taken.st_dev == ours.st_dev) {
        ::unlink(aside.c_str());
        return;
    }
    // The name had passed to another file in the meantime, so that file is put back.
    restore(aside, path);
}

// The state is null after `release_dist_lock` or after a move, and then there is nothing left to
// do.
DistLockGuard::~DistLockGuard() {
    if (!state_) {
        return;
    }
    stop_heartbeat(*state_);
    // Nothing waits for this; it is a handful of small file operations.
    release_lock_file(state_->folder, state_->key, state_->owner, state_->started_at_unix);
}

// The first attempt is made even with a budget of zero. A failure ends the call at once with an
// Error, while a peer that outlasts the budget is the separate outcome `DistLockPeerHolds`.
boost::asio::awaitable<DistLockOutcome> acme_dist_lock(std::chrono::milliseconds budget,
                                                       std::filesystem::path folder,
                                                       std::string key, std::string label,
                                                       std::string directory) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t attempts = 0;
    bool broke_stale = false;
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        // Captures copies, because the job runs on a pool thread.
        auto job = [folder, key, label, directory] {
            return lock_attempt(folder, key, label, directory);
        };
        std::optional<LockAttempt> attempt = co_await core::blocking_pool().run(job);
        if (!attempt) {
            co_return Error("background task failed");
        }
        if (attempt->kind == LockAttempt::Kind::Failed) {
            co_return Error(attempt->error);
        }
        if (attempt->kind == LockAttempt::Kind::Acquired) {
            auto state = std::make_shared<DistLockGuard::State>();
            state->folder = folder;
            state->key = key;
            state->owner = attempt->owner;
            state->started_at_unix = attempt->started_at_unix;
            state->heartbeat_timer = std::make_shared<boost::asio::steady_timer>(executor);
            // Detached: the coroutine ends by itself once the guard is released or the file is
            // lost.
            boost::asio::co_spawn(executor, dist_lock_heartbeat(state), boost::asio::detached);
            co_return DistLockAcquired{std::make_shared<DistLockGuard>(state), broke_stale};
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        // Breaking a stale file skips the wait and goes straight to the next attempt, as the name
        // is now free. The flag is kept across rounds and reported with either outcome.
        if (attempt->owner.starts_with("stale-broken:")) {
            broke_stale = true;
        } else {
            if (elapsed >= budget) {
                co_return DistLockPeerHolds{broke_stale};
            }
            ++attempts;
            // The wait grows by 500 ms per attempt, and the clock and process id add up to 348 ms
            // so that processes do not retry in step. A third attempt with 120 and 42 waits 1662
            // ms; from the fourth on the cap of 2000 applies.
            std::uint64_t delay = std::min<std::uint64_t>(attempts, 4) * 500 + unix_nanos() % 250 +
                                  static_cast<std::uint64_t>(::getpid()) % 100;
            // Cannot be negative, since a spent budget returned above. It shortens the last wait
            // so that the budget is not overslept by a full delay.
            const auto remaining = static_cast<std::uint64_t>((budget - elapsed).count());
            delay = std::min({delay, remaining, std::uint64_t{2000}});
            if (delay > 0) {
                boost::asio::steady_timer timer(executor, std::chrono::milliseconds(delay));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
        }
        // Also bounds the rounds that broke a stale file and did not wait. A wait that uses up the
        // budget ends here without another attempt.
        if (std::chrono::steady_clock::now() - start >= budget) {
            co_return DistLockPeerHolds{broke_stale};
        }
    }
}

boost::asio::awaitable<void> release_dist_lock(std::shared_ptr<DistLockGuard> guard) {
    if (!guard) {
        co_return;
    }
    // Taking the state empties the guard, so its destructor later does nothing and a second
    // release of the same guard returns at once.
    std::shared_ptr<DistLockGuard::State> state = guard->take();
    if (!state) {
        co_return;
    }
    // Stopped before the file goes. A refresh already running does no harm: it opens an existing
    // file without creating one, so it cannot restore the name.
    stop_heartbeat(*state);
    auto job = [state] {
        release_lock_file(state->folder, state->key, state->owner, state->started_at_unix);
        return true;
    };
    (void)co_await core::blocking_pool().run(job);
}

}  // namespace tarvex::tls_acme
