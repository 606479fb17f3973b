#pragma once

// A journal of changes to the paths one thread depends on, read without blocking and without a
// thread of its own. A path is watched from the root down: every directory along it (so that a
// rename or replacement anywhere above the file shows) and the file itself (so that a write
// through any of its names shows). Mounting or unmounting anything counts as a change too.
//
// The kernel queues a change before the call that made it returns, so once `look` has found no
// change, nothing changed before that look in what was being watched at the time. Only changes
// to the names on watched paths count (a file renamed next to a watched one is no change), but
// the journal does not say which path changed, only that the watched paths are no longer known
// to be as they were. It is one thread's: not safe to share between threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct inotify_event;

namespace tarvex::platform {

class PathChangeJournal {
  public:
    // Null when the system cannot watch paths (no watches left, or none supported).
    static std::unique_ptr<PathChangeJournal> open();

    ~PathChangeJournal();
    PathChangeJournal(const PathChangeJournal&) = delete;
    PathChangeJournal& operator=(const PathChangeJournal&) = delete;

    // Counts the changes looked at so far; it starts at 1 and never returns to an earlier value.
    std::uint64_t generation() const noexcept { return generation_; }

    // Takes in every change queued by now; one call into the system when nothing changed.
    // Answers the generation after the look.
    std::uint64_t look();

    // Starts watching what `path` (absolute and normal: no "." or ".." parts, no repeated
    // separators) depends on. A later change to any of it shows in the generation after the
    // next look. False when the path cannot be watched as a whole: a link or something other
    // than a directory along the way, the file itself a link, or the system's watches used up.
    // Watching adds to the queue nothing that was not a change, so watch first, then take the
    // generation (watching may start over, which moves it on) and check the path's state:
    // whatever that check saw stays so while the generation stays at the one taken.
    bool watch(std::string_view path);

    // The directories already watched since the last change (test hook).
    std::size_t watched_directories() const noexcept { return directories_.size(); }

  private:
    PathChangeJournal(int changes, int mounts, int ready);
    void start_over();
    void moved_on();
    bool concerns_watched_paths(const inotify_event& event) const;
    void note_below(int wd, std::string_view name);

    int changes_ = -1;  // inotify instance
    int mounts_ = -1;   // the mount table, which polls as changed when mounts change
    int ready_ = -1;    // epoll set of the two above
    std::uint64_t generation_ = 1;
    std::uint64_t watches_added_ = 0;
    // Directories watched in this generation, with the watch they got: each is watched once
    // for all the files under it.
    std::unordered_map<std::string, int> directories_;
    // For each watch of this generation, the names below it that watched paths go through (none
    // for a file's own watch).
    std::unordered_map<int, std::vector<std::string>> below_;
};

}  // namespace tarvex::platform
