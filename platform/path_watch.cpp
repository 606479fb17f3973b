#include "platform/path_watch.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tarvex::platform {

namespace {

// What changes a directory's part in resolving a path below it: a name renamed, replaced or
// removed, and the directory's own permissions. A name created where there was none changes no
// path that resolved before, and the files' own writes show on their own watches.
constexpr std::uint32_t directory_events =
    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;
constexpr std::uint32_t file_events = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Each watch pins its inode; past this many additions the journal starts over, which drops
// the watches of files long gone from the caller's view.
constexpr std::uint64_t additions_before_starting_over = 1024;

void close_quietly(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A "." or ".." part, which would make a watched directory's name mean another directory.
bool has_dot_part(std::string_view path) {
    for (std::size_t at = path.find("/."); at != std::string_view::npos;
         at = path.find("/.", at + 1)) {
        const std::string_view rest = path.substr(at + 2);
        if (rest.empty() || rest.front() == '/' || rest == "." || rest.starts_with("./")) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::unique_ptr<PathChangeJournal> PathChangeJournal::open() {
    int changes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Without the mount table a mount over a watched directory would go unseen.
    int mounts = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    int ready = ::epoll_create1(EPOLL_CLOEXEC);
    if (changes >= 0 && mounts >= 0 && ready >= 0) {
        epoll_event change_event{};
        change_event.events = EPOLLIN;
        change_event.data.fd = changes;
        epoll_event mount_event{};
        mount_event.events = EPOLLPRI;
        mount_event.data.fd = mounts;
        if (::epoll_ctl(ready, EPOLL_CTL_ADD, changes, &change_event) == 0 &&
            ::epoll_ctl(ready, EPOLL_CTL_ADD, mounts, &mount_event) == 0) {
            return std::unique_ptr<PathChangeJournal>(
                new PathChangeJournal(changes, mounts, ready));
        }
    }
    close_quietly(changes);
    close_quietly(mounts);
    close_quietly(ready);
    return nullptr;
}

PathChangeJournal::PathChangeJournal(int changes, int mounts, int ready)
    : changes_(changes), mounts_(mounts), ready_(ready) {}

PathChangeJournal::~PathChangeJournal() {
    close_quietly(ready_);
    close_quietly(mounts_);
    close_quietly(changes_);
}

void PathChangeJournal::moved_on() {
    ++generation_;
    directories_.clear();
    below_.clear();
}

// A fresh instance without the old watches. The generation moves on first, so nothing checked
// under the old watches counts as watched any more.
void PathChangeJournal::start_over() {
    moved_on();
    watches_added_ = 0;
    close_quietly(changes_);  // also leaves the epoll set
    changes_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (changes_ < 0) {
        return;  // every later watch fails, and callers check paths themselves
    }
    epoll_event change_event{};
    change_event.events = EPOLLIN;
    change_event.data.fd = changes_;
    if (::epoll_ctl(ready_, EPOLL_CTL_ADD, changes_, &change_event) != 0) {
        close_quietly(changes_);
    }
}

std::uint64_t PathChangeJournal::look() {
    std::array<epoll_event, 2> events{};
    int n = ::epoll_wait(ready_, events.data(), static_cast<int>(events.size()), 0);
    while (n < 0 && errno == EINTR) {
        n = ::epoll_wait(ready_, events.data(), static_cast<int>(events.size()), 0);
    }
    if (n < 0) {
        moved_on();  // not known to be unchanged
        return generation_;
    }
    bool changed = false;
    for (int i = 0; i < n; ++i) {
        if (events[static_cast<std::size_t>(i)].data.fd != changes_) {
            // The mount table: reported once per change, so nothing to read back.
            changed = true;
            continue;
        }
        alignas(inotify_event) std::array<char, 4096> buffer;
        for (;;) {
            const ssize_t got = ::read(changes_, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                if (got < 0 && errno != EAGAIN) {
                    changed = true;
                }
                break;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (concerns_watched_paths(*event)) {
                    changed = true;
                }
            }
        }
    }
    if (changed) {
        moved_on();
    }
    return generation_;
}

bool PathChangeJournal::concerns_watched_paths(const inotify_event& event) const {
    if (event.wd < 0 || (event.mask & IN_Q_OVERFLOW) != 0) {
        return true;  // events were lost
    }
    const auto watched = below_.find(event.wd);
    if (watched == below_.end()) {
        return false;  // watched for a path of an earlier generation only
    }
    if (event.len == 0 || (event.mask & IN_IGNORED) != 0) {
        return true;  // the watched directory or file itself
    }
    // Attributes of a name below show on that name's own watch, when it is on a watched path.
    if ((event.mask & ~IN_ISDIR) == IN_ATTRIB) {
        return false;
    }
    const std::string_view name(event.name, ::strnlen(event.name, event.len));
    return std::find(watched->second.begin(), watched->second.end(), name) != watched->second.end();
}

void PathChangeJournal::note_below(int wd, std::string_view name) {
    std::vector<std::string>& names = below_[wd];
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
        names.emplace_back(name);
    }
}

bool PathChangeJournal::watch(std::string_view path) {
    if (path.size() < 2 || path.front() != '/' || path.back() == '/' ||
        path.find("//") != std::string_view::npos || has_dot_part(path)) {
        return false;
    }
    if (watches_added_ >= additions_before_starting_over) {
        start_over();
    }
    if (changes_ < 0) {
        return false;
    }
    // From the root down, so that whatever happens to a directory after its watch is in place
    // shows on it or on the one above.
    std::string prefix;
    prefix.reserve(path.size());
    for (std::size_t slash = 0; slash != std::string_view::npos;) {
        const std::size_t next = path.find('/', slash + 1);
        const std::string_view name =
            path.substr(slash + 1, next == std::string_view::npos ? next : next - slash - 1);
        prefix.assign(path.substr(0, slash == 0 ? 1 : slash));
        auto known = directories_.find(prefix);
        if (known == directories_.end()) {
            // Only a directory, and not through a link in its last place: the parts above were
            // checked the same way on their own turn.
            const int wd = ::inotify_add_watch(changes_, prefix.c_str(),
                                               directory_events | IN_ONLYDIR | IN_DONT_FOLLOW);
            if (wd < 0) {
                return false;
            }
            ++watches_added_;
            known = directories_.emplace(prefix, wd).first;
        }
        // Changes to other names in the directory leave this path alone.
        note_below(known->second, name);
        slash = next;
    }
    prefix.assign(path);
    const int file = ::inotify_add_watch(changes_, prefix.c_str(), file_events | IN_DONT_FOLLOW);
    if (file < 0) {
        return false;
    }
    ++watches_added_;
    note_below(file, {});
    // The watch above was put on a link itself when the file is one, and a link's target can
    // change without its watch seeing it.
    struct stat status {};
    return ::lstat(prefix.c_str(), &status) == 0 && !S_ISLNK(status.st_mode);
}

}  // namespace tarvex::platform
