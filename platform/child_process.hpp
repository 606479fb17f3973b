#pragma once

// Child processes with piped standard streams: started with posix_spawn in a process group of
// their own, every descriptor close-on-exec except the three pipe ends the child gets, and a
// pidfd through which an event loop learns of the exit without a thread blocked in wait.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tarvex::platform {

struct SpawnedChild {
    pid_t pid = -1;
    // -1 when the kernel has no pidfd_open.
    int pidfd = -1;
    // The server's ends of the pipes, non-blocking and close-on-exec.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// Starts `argv[0]` (searched in PATH when it has no slash) with exactly `environment`
// ("NAME=value" texts) in `directory`. The child leads a new process group.
Result<SpawnedChild> spawn_child(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& environment,
                                 const std::string& directory);

// The exit status when the child has ended (reaping it): the exit code, or 128 plus the signal
// number for a child killed by a signal. None while it runs.
std::optional<int> try_reap_child(pid_t pid);

// Sends `signal` to the child's process group.
void signal_child_group(pid_t pid, int signal);

// Children still running when the server process exits get SIGTERM on their process groups,
// and SIGKILL when they have not ended five seconds later:
// spawn_child records every child, forget_child drops one once it has been reaped.
void forget_child(pid_t pid);

// The variables of the server's own environment that a child may see: PATH, LANG, LC_* and TZ.
std::vector<std::string> inherited_child_environment();

}  // namespace tarvex::platform
