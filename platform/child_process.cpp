/*
 * Starts programs with their standard streams on pipes and keeps a set of those not yet forgotten.
 * spawn_child makes the pipes, describes the child's descriptors, signals and group to
 * posix_spawn, records the pid and hands the server's pipe ends to the caller, who has to close
 * them. The caller polls try_reap_child and then calls forget_child, because reaping does not
 * touch the set. An exit handler, registered when the set is first used, stops the groups of the
 * children still in it.
 */
#include "platform/child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

extern char** environ;

namespace tarvex::platform {

namespace {

struct LiveChildren {
    std::mutex lock;
    std::set<pid_t> pids;
};

// Never destroyed: the exit handler reads it after static destructors may have run.
LiveChildren* const live_children_instance = new LiveChildren;

// How long children get to end on SIGTERM when the server exits, before SIGKILL.
constexpr int kExitGraceMilliseconds = 5000;

bool still_running(pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == 0;  // ended (reaped now) or reaped elsewhere otherwise
}

// The lock is held throughout, so a thread in spawn_child or forget_child waits until this is
// done. The loop ends once all children are reaped, at the latest after 250 rounds of 20 ms.
void stop_live_children() {
    std::lock_guard guard(live_children_instance->lock);
    std::vector<pid_t> running(live_children_instance->pids.begin(),
                               live_children_instance->pids.end());
    for (pid_t pid : running)
        ::kill(-pid, SIGTERM);
    for (int waited = 0; !running.empty() && waited < kExitGraceMilliseconds; waited += 20) {
        std::erase_if(running, [](pid_t pid) { return !still_running(pid); });
        if (!running.empty())
            ::usleep(20 * 1000);
    }
    for (pid_t pid : running)
        ::kill(-pid, SIGKILL);
}

LiveChildren& live_children() {
    // At exit the groups of children still running are told to stop, so that no script
    // outlives the server.
    static const bool registered = std::atexit(stop_live_children) == 0;
    (void)registered;
    return *live_children_instance;
}

// Setting the descriptor to -1 turns a second call into a no-op, which lets close_all run over
// half-opened or handed-over pipes.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

Error errno_error(int code) {
    return Error(std::string(::strerror(code)));
}

}  // namespace

Result<SpawnedChild> spawn_child(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& environment,
                                 const std::string& directory) {
    if (argv.empty()) {
        return tl::unexpected(Error("no program to run"));
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, as closing descriptors may change errno.
        const int code = errno;
        close_all();
        return tl::unexpected(errno_error(code));
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child gets its three pipes and nothing else: descriptors opened without
    // close-on-exec (client connections, upstream sockets, files of other libraries) would
    // otherwise stay open, and readable, in every process the server starts.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    // Ignored signals and the blocked mask both survive exec. Without this reset, a program
    // started while the server ignores SIGPIPE or blocks SIGTERM would do the same.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Group 0 means a new group whose number is the child's pid, which is what lets kill(-pid)
    // reach the child and the processes it starts in that group.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // The pointers borrow from `argv` and `environment`, which outlive the call; exec needs each
    // list closed by a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& e : environment)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    const bool search = argv[0].find('/') == std::string::npos;
    int rc;
    if (search) {
        // posix_spawnp searches the PATH of the server, which is the PATH the child gets.
        rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), env.data());
    } else {
        rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), env.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error code instead of setting errno.
    if (rc != 0) {
        close_all();
        return tl::unexpected(errno_error(rc));
    }
    {
        LiveChildren& live = live_children();
        std::lock_guard guard(live.lock);
        live.pids.insert(pid);
    }
    SpawnedChild child;
    child.pid = pid;
    child.stdin_fd = in[1];
    child.stdout_fd = out[0];
    child.stderr_fd = err[0];
    // The caller's three ends are taken out of the arrays, so close_all closes just the child's.
    // With out[1] or err[1] still open in the server, end of file would not arrive when the child
    // closes its output.
    in[1] = out[0] = err[0] = -1;
    close_all();
    for (int fd : {child.stdin_fd, child.stdout_fd, child.stderr_fd}) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
#ifdef SYS_pidfd_open
    child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (child.pidfd >= 0) {
        ::fcntl(child.pidfd, F_SETFD, FD_CLOEXEC);
    }
#endif
    return child;
}

// Needed after reaping because the system may give the pid to another process, whose group the
// exit handler would then signal. An unknown pid changes nothing.
void forget_child(pid_t pid) {
    LiveChildren& live = live_children();
    std::lock_guard guard(live.lock);
    live.pids.erase(pid);
}

// The status can be fetched once; a later call finds no such child and gives -1. Exit code 3 gives
// 3, and death by SIGKILL (9) gives 137.
std::optional<int> try_reap_child(pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r != pid) {
        if (r < 0 && errno == ECHILD) {
            return -1;  // reaped elsewhere
        }
        return std::nullopt;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// The pid of an unfilled SpawnedChild is -1, which negated would address process 1; a pid of 0
// would address the server's own group.
void signal_child_group(pid_t pid, int signal) {
    if (pid > 0) {
        ::kill(-pid, signal);
    }
}

std::vector<std::string> inherited_child_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // The "=" makes a name match whole, so TZDIR is not taken for TZ, while LC_ is a bare
        // prefix that covers the family.
        if (entry.starts_with("PATH=") || entry.starts_with("LANG=") || entry.starts_with("LC_") ||
            entry.starts_with("TZ=")) {
            out.emplace_back(entry);
        }
    }
    return out;
}

}  // namespace tarvex::platform
