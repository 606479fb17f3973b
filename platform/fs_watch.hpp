#pragma once

// A debounced watcher of individual files, with a thread of its own. Events are delivered per
// path: an event is held until no further event for its path has arrived for the debounce
// timeout, and the held events are then handed to the handler as one batch. The handler runs on
// the watcher's thread and may block it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace tarvex::platform {

enum class FsEventKind : std::uint8_t {
    // Only read or opened, or an attribute change that left the file's content, size, owner,
    // permissions and modification time as they were (an access-time touch).
    Access,
    Create,
    // Content written, metadata changed, renamed or replaced.
    Modify,
    Remove,
    Other,
};

struct FsEvent {
    FsEventKind kind = FsEventKind::Other;
    std::filesystem::path path;
};

// What one handler call receives: the events of the paths that have settled, or errors.
using FsWatchBatch = std::variant<std::vector<FsEvent>, std::vector<Error>>;

class DebouncedFileWatcher {
  public:
    using Handler = std::function<void(FsWatchBatch)>;

    // Starts the watcher's thread; it checks for settled events every quarter of `timeout`.
    // The handler is destroyed on that thread when it ends.
    static Result<std::unique_ptr<DebouncedFileWatcher>> create(std::chrono::milliseconds timeout,
                                                                Handler handler);

    // Watches one file, not recursively: the file itself, not its directory.
    Result<void> watch(const std::filesystem::path& path);

    // Tells the thread to stop (it ends at its next check) and waits for it.
    ~DebouncedFileWatcher();

    DebouncedFileWatcher(const DebouncedFileWatcher&) = delete;
    DebouncedFileWatcher& operator=(const DebouncedFileWatcher&) = delete;

    struct State;

  private:
    explicit DebouncedFileWatcher(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace tarvex::platform
