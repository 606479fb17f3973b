#include "platform/fs_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace tarvex::platform {

namespace {

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

// What distinguishes a real change from an access-time touch. The change time is left out:
// touching only the access time moves it too.
struct Metadata {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t nlink = 0;
    off_t size = 0;
    timespec mtime{};

    bool operator==(const Metadata& o) const {
        return dev == o.dev && ino == o.ino && mode == o.mode && uid == o.uid && gid == o.gid &&
               nlink == o.nlink && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

std::optional<Metadata> read_metadata(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return Metadata{st.st_dev, st.st_ino,   st.st_mode, st.st_uid,
                    st.st_gid, st.st_nlink, st.st_size, st.st_mtim};
}

constexpr std::uint32_t kWatchMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
// The directory of a watched file, for the names in it: a file saved by renaming another over
// it, or deleted and made again, is a new file that the watch of the old one never sees.
constexpr std::uint32_t kDirectoryMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

struct DebouncedFileWatcher::State {
    struct Watch {
        std::filesystem::path path;
        std::optional<Metadata> metadata;
    };
    struct Pending {
        std::vector<FsEvent> events;
        std::chrono::steady_clock::time_point last;
    };

    // A watched file's directory and the watched names in it.
    struct Directory {
        std::filesystem::path path;
        std::map<std::string, std::filesystem::path> names;  // name -> watched path
    };

    int fd = -1;
    std::chrono::milliseconds timeout{};
    std::atomic<bool> stop{false};
    std::mutex mutex;  // guards watches and directories
    std::unordered_map<int, Watch> watches;
    std::unordered_map<int, Directory> directories;
    // Directories whose watch ended because they went away (removed or moved): their watched
    // files can only come back with them, so each tick tries to watch them again.
    std::vector<Directory> lost;
    std::thread thread;

    // Watches the file now at `path` (again), under the lock. False when there is none.
    bool watch_file(const std::filesystem::path& path) {
        const int wd = ::inotify_add_watch(fd, path.c_str(), kWatchMask);
        if (wd < 0)
            return false;
        watches[wd] = Watch{path, read_metadata(path)};
        return true;
    }

    // A name that came into or went out of a watched file's directory, under the lock.
    std::optional<FsEvent> classify_name(const Directory& dir, const inotify_event& ev) {
        if (ev.len == 0)
            return std::nullopt;
        auto name = dir.names.find(std::string(ev.name));
        if (name == dir.names.end())
            return std::nullopt;
        const std::filesystem::path& path = name->second;
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            // The new file is watched from now on, the old one's watch ends by itself.
            watch_file(path);
            return FsEvent{FsEventKind::Create, path};
        }
        return FsEvent{FsEventKind::Remove, path};
    }

    ~State() {
        if (fd >= 0)
            ::close(fd);
    }

    // Turns one inotify event into what it means for the watched file.
    std::optional<FsEvent> classify(const inotify_event& ev) {
        std::lock_guard lock(mutex);
        if (ev.mask & IN_Q_OVERFLOW)
            return std::nullopt;  // handled by the caller
        if (auto dir = directories.find(ev.wd); dir != directories.end()) {
            if (ev.mask & IN_IGNORED) {
                lost.push_back(std::move(dir->second));
                directories.erase(dir);
                return std::nullopt;
            }
            if (ev.mask & IN_MOVE_SELF) {
                // The watch follows the moved directory, whose names are no longer the
                // watched paths: watch the path again once a directory stands there.
                ::inotify_rm_watch(fd, ev.wd);
                return std::nullopt;
            }
            return classify_name(dir->second, ev);
        }
        auto it = watches.find(ev.wd);
        if (it == watches.end())
            return std::nullopt;
        Watch& w = it->second;
        FsEvent out{FsEventKind::Other, w.path};
        if (ev.mask & IN_DELETE_SELF) {
            out.kind = FsEventKind::Remove;
        } else if (ev.mask & (IN_MODIFY | IN_MOVE_SELF)) {
            out.kind = FsEventKind::Modify;
        } else if (ev.mask & (IN_ATTRIB | IN_CLOSE_WRITE)) {
            // Closing a file opened for writing is no change unless something was written
            // (`touch -a` opens the file for writing and only sets its access time).
            auto now = read_metadata(w.path);
            out.kind = (now && w.metadata && *now == *w.metadata) ? FsEventKind::Access
                                                                  : FsEventKind::Modify;
        } else if (ev.mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) {
            out.kind = FsEventKind::Access;
        }
        if (out.kind == FsEventKind::Modify)
            w.metadata = read_metadata(w.path);
        if (ev.mask & IN_IGNORED)
            watches.erase(it);  // the kernel dropped the watch
        return out;
    }

    // Watches again every lost directory that exists once more, and the watched files that
    // came back in it (a Create each), under the lock.
    void watch_lost_directories(std::vector<FsEvent>& created) {
        for (auto it = lost.begin(); it != lost.end();) {
            const int wd = ::inotify_add_watch(fd, it->path.c_str(), kDirectoryMask);
            if (wd < 0) {
                ++it;
                continue;
            }
            for (const auto& [name, path] : it->names) {
                if (watch_file(path))
                    created.push_back(FsEvent{FsEventKind::Create, path});
            }
            Directory& entry = directories[wd];
            entry.path = it->path;
            entry.names.merge(it->names);
            it = lost.erase(it);
        }
    }

    void run(Handler handler) {
        const auto tick = std::max(std::chrono::milliseconds(1), timeout / 4);
        std::map<std::filesystem::path, Pending> pending;
        std::vector<Error> errors;
        alignas(inotify_event) char buffer[16 * 1024];
        while (!stop.load(std::memory_order_acquire)) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(tick.count()));
            if (ready < 0 && errno != EINTR) {
                errors.emplace_back(
                    fmt::format("Failed to wait for file events: {}", os_error_text(errno)));
            }
            const auto now = std::chrono::steady_clock::now();
            if (ready > 0) {
                for (;;) {
                    const ssize_t n = ::read(fd, buffer, sizeof buffer);
                    if (n < 0) {
                        if (errno != EAGAIN && errno != EINTR) {
                            errors.emplace_back(fmt::format("Failed to read file events: {}",
                                                            os_error_text(errno)));
                        }
                        break;
                    }
                    for (ssize_t off = 0; off < n;) {
                        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
                        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                        if (ev->mask & IN_Q_OVERFLOW) {
                            // Events were lost: any watched file may have changed.
                            std::lock_guard lock(mutex);
                            for (auto& [wd, w] : watches) {
                                auto& slot = pending[w.path];
                                slot.events.push_back({FsEventKind::Modify, w.path});
                                slot.last = now;
                            }
                            continue;
                        }
                        if (auto event = classify(*ev)) {
                            auto& slot = pending[event->path];
                            slot.events.push_back(std::move(*event));
                            slot.last = now;
                        }
                    }
                }
            }
            {
                std::lock_guard lock(mutex);
                if (!lost.empty()) {
                    std::vector<FsEvent> created;
                    watch_lost_directories(created);
                    for (auto& e : created) {
                        auto& slot = pending[e.path];
                        slot.events.push_back(std::move(e));
                        slot.last = now;
                    }
                }
            }
            if (!errors.empty())
                handler(std::exchange(errors, {}));
            std::vector<FsEvent> settled;
            for (auto it = pending.begin(); it != pending.end();) {
                if (now - it->second.last >= timeout) {
                    for (auto& e : it->second.events)
                        settled.push_back(std::move(e));
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
            if (!settled.empty())
                handler(std::move(settled));
        }
    }
};

DebouncedFileWatcher::DebouncedFileWatcher(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

Result<std::unique_ptr<DebouncedFileWatcher>> DebouncedFileWatcher::create(
    std::chrono::milliseconds timeout, Handler handler) {
    auto state = std::make_shared<State>();
    state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->fd < 0) {
        return make_error("Failed to create the file watcher: {}", os_error_text(errno));
    }
    state->timeout = timeout;
    try {
        state->thread = std::thread(
            [raw = state.get(), h = std::move(handler)]() mutable { raw->run(std::move(h)); });
    } catch (const std::system_error& e) {
        return make_error("Failed to start the file watcher thread: {}", e.what());
    }
    return std::unique_ptr<DebouncedFileWatcher>(new DebouncedFileWatcher(std::move(state)));
}

Result<void> DebouncedFileWatcher::watch(const std::filesystem::path& path) {
    std::lock_guard lock(state_->mutex);
    if (!state_->watch_file(path)) {
        return make_error("Failed to watch '{}': {}", path.string(), os_error_text(errno));
    }
    // Only the names of watched files count in their directory, never the directory's
    // other entries or anything below it.
    std::filesystem::path directory = path.parent_path();
    if (directory.empty())
        directory = ".";
    const int wd = ::inotify_add_watch(state_->fd, directory.c_str(), kDirectoryMask);
    if (wd < 0) {
        return make_error("Failed to watch the directory of '{}': {}", path.string(),
                          os_error_text(errno));
    }
    State::Directory& entry = state_->directories[wd];
    entry.path = directory;
    entry.names[path.filename().string()] = path;
    return {};
}

DebouncedFileWatcher::~DebouncedFileWatcher() {
    state_->stop.store(true, std::memory_order_release);
    if (state_->thread.joinable())
        state_->thread.join();
}

}  // namespace tarvex::platform
