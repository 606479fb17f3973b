#include "platform/service_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/log_reopen.hpp"

extern char** environ;

namespace tarvex::platform {
namespace {

// Failures of the service manager itself show as one fixed text with the system error as cause.
Error winapi_error(std::string cause) {
    return Error("IO error in winapi call", Error(std::move(cause)));
}

Error errno_error(std::string_view what) {
    int code = errno;
    return winapi_error(fmt::format("{}: {} (os error {})", what, std::strerror(code), code));
}

std::filesystem::path unit_dir() {
    if (const char* dir = std::getenv("TARVEX_SYSTEMD_UNIT_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return "/etc/systemd/system";
}

std::filesystem::path unit_path(std::string_view name) {
    return unit_dir() / (std::string(name) + ".service");
}

bool systemd_running() {
    return std::filesystem::exists("/run/systemd/system");
}

// Runs systemctl with fixed arguments (no shell) and returns its exit status and output.
Result<std::pair<int, std::string>> systemctl(std::vector<std::string> args) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return tl::unexpected(errno_error("pipe"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    args.insert(args.begin(), "systemctl");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        errno = rc;
        return tl::unexpected(errno_error("systemctl"));
    }
    std::string output;
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        output.append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : 255, output};
}

// The service's command line comes quoted by the rules the service definition uses (a
// backslash is literal unless a quotation mark follows it); this splits it back into its items.
std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> items;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        std::string item;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (!quoted && (c == ' ' || c == '\t'))
                break;
            if (c == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++n;
                    ++i;
                }
                if (i < line.size() && line[i] == '"') {
                    item.append(n / 2, '\\');
                    if (n % 2 == 1)
                        item += '"';
                    else
                        quoted = !quoted;
                } else {
                    item.append(n, '\\');
                    --i;
                }
                continue;
            }
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            item += c;
        }
        items.push_back(std::move(item));
    }
    return items;
}

// One item as a unit file's ExecStart reads it back. systemd unescapes C-style sequences in
// every word, so a backslash or a line break in a path (a folder "a b\new") would otherwise
// reach the server as another character, or end the line and start another setting; "%"
// starts a specifier and "$" a variable (a configuration in "/srv/50%/").
std::string unit_word(std::string_view item) {
    bool plain = !item.empty() && item != ";";
    for (unsigned char c : item) {
        if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\')
            plain = false;
    }
    std::string out;
    if (!plain)
        out += '"';
    for (unsigned char c : item) {
        switch (c) {
            case '%':
                out += "%%";
                break;
            case '$':
                out += "$$";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < ' ' || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    if (!plain)
        out += '"';
    return out;
}

std::string unit_command_line(std::string_view command_line) {
    std::string out;
    for (const std::string& item : split_command_line(command_line)) {
        if (!out.empty())
            out += ' ';
        out += unit_word(item);
    }
    return out;
}

class SystemdServiceManager final : public ServiceManager {
  public:
    Result<void> create_service(const ServiceDefinition& d) override {
        auto path = unit_path(d.name);
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        // O_EXCL: an existing service of that name is an error, not something to overwrite.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) {
            return make_error(
                "Service '{}' is already installed ({}); run 'tarvex winservice uninstall' "
                "first to replace it",
                d.name, path.string());
        }
        if (fd < 0)
            return tl::unexpected(errno_error("create " + path.string()));
        // The stop is graceful: SIGTERM goes to the server alone (KillMode=mixed), so that
        // the children of requests in progress (CGI scripts, for one) are not killed under it,
        // and the manager waits longer than the server's own shutdown timeout plus the time
        // its threads take to end, before it kills what is left.
        std::string unit = fmt::format(
            "[Unit]\n"
            "Description={}\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart={}\n"
            "ExecReload=/bin/kill -HUP $MAINPID\n"
            "KillSignal=SIGTERM\n"
            "KillMode=mixed\n"
            "TimeoutStopSec={}\n"
            "Restart=on-failure\n"
            "StateDirectory=tarvex\n"
            "SyslogIdentifier={}\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n",
            d.display_name, unit_command_line(d.command_line), d.stop_timeout_seconds, d.name);
        bool ok = ::write(fd, unit.data(), unit.size()) == static_cast<ssize_t>(unit.size());
        int saved = errno;
        ::close(fd);
        if (!ok) {
            errno = saved;
            return tl::unexpected(errno_error("write " + path.string()));
        }
        if (systemd_running())
            (void)systemctl({"daemon-reload"});
        return {};
    }

    Result<void> set_description(std::string_view name, std::string_view description) override {
        auto path = unit_path(name);
        std::ifstream in(path);
        if (!in)
            return tl::unexpected(errno_error("read " + path.string()));
        std::stringstream text;
        text << in.rdbuf();
        std::string unit = text.str();
        std::string line = fmt::format("# {}\n", description);
        if (unit.rfind(line, 0) != 0)
            unit.insert(0, line);
        std::string tmp = path.string() + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << unit;
            if (!out)
                return tl::unexpected(errno_error("write " + tmp));
        }
        if (std::rename(tmp.c_str(), path.c_str()) != 0) {
            return tl::unexpected(errno_error("rename " + tmp));
        }
        return {};
    }

    Result<ServiceState> query_state(std::string_view name) override {
        if (!std::filesystem::exists(unit_path(name))) {
            return tl::unexpected(winapi_error("the service does not exist"));
        }
        if (!systemd_running())
            return ServiceState::Stopped;
        auto out = systemctl({"show", "-p", "ActiveState", "--value", std::string(name)});
        if (!out)
            return tl::unexpected(out.error());
        std::string state = out->second.substr(0, out->second.find('\n'));
        if (state == "inactive" || state == "failed")
            return ServiceState::Stopped;
        if (state == "active" || state == "reloading")
            return ServiceState::Running;
        return ServiceState::Other;
    }

    Result<void> stop(std::string_view name) override {
        auto out = systemctl({"stop", "--no-block", std::string(name)});
        if (!out)
            return tl::unexpected(out.error());
        if (out->first != 0) {
            return tl::unexpected(
                winapi_error(fmt::format("systemctl stop exited with {}", out->first)));
        }
        return {};
    }

    Result<void> delete_service(std::string_view name) override {
        auto path = unit_path(name);
        if (::unlink(path.c_str()) != 0)
            return tl::unexpected(errno_error("remove " + path.string()));
        if (systemd_running())
            (void)systemctl({"daemon-reload"});
        return {};
    }
};

// Sends one datagram to the manager's notification socket, when there is one.
bool notify(std::string_view message) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || *path == '\0')
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::size_t len = std::strlen(path);
    if (len >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path, len);
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0';  // abstract socket
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    bool ok = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&addr), addr_len) >= 0;
    ::close(fd);
    return ok;
}

class SystemdServiceHost final : public ServiceHost {
  public:
    Result<void> register_control_handler(
        std::function<std::uint32_t(ServiceControl)> handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        return {};
    }
    Result<void> report_state(ServiceState state) override {
        if (state == ServiceState::Running)
            notify("READY=1");
        if (state == ServiceState::Stopped)
            stopping();
        return {};
    }
    void control(ServiceControl c) {
        // The manager learns of the stop as it begins, not once the connections have drained:
        // a graceful stop may take the whole shutdown timeout, and the unit is "deactivating"
        // from the first moment, not "active".
        if (c == ServiceControl::Stop)
            stopping();
        std::function<std::uint32_t(ServiceControl)> h;
        {
            std::lock_guard lock(mutex_);
            h = handler_;
        }
        if (h)
            h(c);
    }

  private:
    void stopping() {
        if (!stopping_sent_.exchange(true))
            notify("STOPPING=1");
    }

    std::mutex mutex_;
    std::function<std::uint32_t(ServiceControl)> handler_;
    std::atomic<bool> stopping_sent_{false};
};

}  // namespace

std::unique_ptr<ServiceManager> system_service_manager() {
    return std::make_unique<SystemdServiceManager>();
}

namespace {

std::atomic<bool> running_as_service{false};

}  // namespace

std::optional<std::string> service_state_directory() {
    if (!running_as_service.load(std::memory_order_acquire))
        return std::nullopt;
    const char* dirs = std::getenv("STATE_DIRECTORY");
    if (dirs == nullptr || *dirs == '\0')
        return std::nullopt;
    // Several StateDirectory= entries arrive separated by colons; the first is the service's own.
    std::string_view list(dirs);
    std::string first(list.substr(0, list.find(':')));
    if (first.empty() || first.front() != '/')
        return std::nullopt;
    return first;
}

Result<void> run_service_dispatcher(std::string_view name,
                                    const std::function<Result<void>(ServiceHost&)>& service_main) {
    (void)name;
    // systemd marks every process it starts for a unit with INVOCATION_ID; a process started
    // from a console has neither that nor a notification socket.
    const char* invocation = std::getenv("INVOCATION_ID");
    const char* notify_socket = std::getenv("NOTIFY_SOCKET");
    if ((invocation == nullptr || *invocation == '\0') &&
        (notify_socket == nullptr || *notify_socket == '\0')) {
        return tl::unexpected(winapi_error("the process was not started by the service manager"));
    }
    running_as_service.store(true, std::memory_order_release);

    // Controls arrive as signals; they are taken synchronously on this thread so that the
    // handler never runs in signal context. Every signal the server acts on is in the set:
    // one left unblocked here would take its default action, which ends the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);  // also wakes this thread when the service main has finished
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &set, &previous);

    SystemdServiceHost host;
    Result<void> outcome;
    std::atomic<bool> finished{false};
    pthread_t dispatcher = pthread_self();
    std::thread main_thread([&] {
        outcome = service_main(host);
        finished.store(true, std::memory_order_release);
        pthread_kill(dispatcher, SIGUSR2);
    });
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (sig == SIGUSR2) {
            // Someone else's SIGUSR2 is ignored; ours comes after the main has finished.
            if (finished.load(std::memory_order_acquire))
                break;
            continue;
        }
        if (sig == SIGUSR1) {
            request_log_reopen();
            continue;
        }
        host.control(sig == SIGHUP ? ServiceControl::ParamChange : ServiceControl::Stop);
    }
    main_thread.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return outcome;
}

Result<std::string> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return make_error("Failed to find the program path: {} (os error {})", ec.message(),
                          ec.value());
    }
    return path.string();
}

}  // namespace tarvex::platform
