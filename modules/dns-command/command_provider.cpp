/*
 * Turns each DNS record change into one run of an outside program and maps its exit to success or
 * an error. The provider's build reads the settings and leaves a client in the context. The
 * client's add and remove check their input, put it into variables and hand over to run, which
 * spawns the child, awaits its exit or the time limit, and reaps it. The client's operations are
 * const and each run keeps its state in its own coroutine, so nothing carries over from one change
 * to the next.
 */
#include "modules/dns-command/command_provider.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "types/http/interpolation.hpp"

extern char** environ;

namespace tarvex::dns_command {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMissingCommand =
    "Missing or invalid `command` for 'command' DNS provider";

// Looks only at the first argument of the first entry under the key, so a repeated directive has
// no effect after its first occurrence. The pointer leads into the block and must not outlive it;
// null covers a missing key, no entries and no arguments alike.
const core::ServerConfigurationValue* first_value(const core::ServerConfigurationBlock& block,
                                                  std::string_view key) {
    const auto* entries = block.find(key);
    if (entries == nullptr || entries->empty() || entries->front().args.empty()) {
        return nullptr;
    }
    return &entries->front().args.front();
}

// The server's environment with the request's variables put over it.
std::vector<std::string> child_environment(const std::vector<std::string>& variables) {
    std::vector<std::string> out;
    // Compares only the part before '='. With TARVEX_DNS_ACTION=add in the request, an inherited
    // TARVEX_DNS_ACTION=from-server is dropped rather than left beside it, where the program's own
    // lookup would pick the winner.
    auto overridden = [&](std::string_view entry) {
        const auto eq = entry.find('=');
        const std::string_view name = entry.substr(0, eq);
        for (const std::string& v : variables) {
            if (std::string_view(v).substr(0, v.find('=')) == name) {
                return true;
            }
        }
        return false;
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (!overridden(*e)) {
            out.emplace_back(*e);
        }
    }
    out.insert(out.end(), variables.begin(), variables.end());
    return out;
}

struct Started {
    pid_t pid = -1;
    int pidfd = -1;
};

// Starts the program by name or path, without a shell and without arguments, with all three
// standard streams on the null device, in a process group of its own so that a kill on time-out
// reaches whatever it started.
tl::expected<Started, std::string> start_program(const std::string& program,
                                                 const std::vector<std::string>& environment) {
    if (program.empty()) {
        return tl::unexpected(std::string(std::strerror(ENOENT)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    // Nothing of the server's reaches the command: no connection, socket or file.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals survive an exec, so the program could otherwise start deaf to
    // SIGTERM because the server is. Each flag puts the matching setter below into effect; a
    // setter alone does nothing.
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the child's own pid, which is what lets run signal the
    // whole group through -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& e : environment) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    // posix_spawnp finds the end of both arrays by their null pointer. The strings stay owned by
    // program and environment, which outlive the call.
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc =
        posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number instead of setting errno, hence rc in strerror.
    if (rc != 0) {
        return tl::unexpected(std::string(std::strerror(rc)));
    }
    // pidfd_open may fail, for instance on a kernel without it. The -1 is kept rather than
    // reported, and run then polls. A valid descriptor is the caller's to close.
    Started started{pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    return started;
}

// The exit status once the child has ended; none while it runs.
std::optional<int> reap(pid_t pid, bool block) {
    int status = 0;
    pid_t r;
    // A signal handler can interrupt waitpid; the retry keeps that from looking like a lost child.
    // With WNOHANG a result of 0 means still running, which gives none.
    do {
        r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
        return status;
    }
    return std::nullopt;
}

// A record name the program can take as it is: labels of letters, digits, '-' and '_' (record
// names such as "_acme-challenge." carry them), a leftmost "*" for a wildcard, and an optional
// final dot. Names reach the program from outside (a handshake's server name through on-demand
// issuance, an order's identifiers); one with blanks, quotes, '$', ';' or line breaks would mean
// something else to a script that pastes it into a shell line or an update file.
bool valid_record_name(std::string_view name) {
    // The dot goes before the length test, so 253 characters plus a final dot still pass. A lone
    // "." becomes empty and is refused.
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > 253) {
        return false;
    }
    bool leftmost = true;
    for (;;) {
        const std::size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63) {
            return false;
        }
        // "*.example.com" passes, but in "x.*.example.com" leftmost is already false at the second
        // label and '*' is not among the permitted characters.
        const bool wildcard = leftmost && label == "*";
        if (!wildcard && !std::all_of(label.begin(), label.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
            })) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        // Another label must follow a dot: "a..example.com" leaves ".example.com", whose first
        // label is empty.
        name.remove_prefix(dot + 1);
        leftmost = false;
    }
}

// Values go as they are, quotes and blanks included, but not with control bytes: a NUL would cut
// the value short and a line break would add a line to whatever the program writes it into.
bool valid_record_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // As a signed char, bytes from 0x80 up would be negative and count as control bytes;
        // unsigned, UTF-8 text passes.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

}  // namespace

Result<void> CommandDnsProvider::build(dns::DnsProviderContext& context) const {
    const auto* command = first_value(context.block, "command");
    std::optional<std::string> text;
    if (command != nullptr) {
        text = http::value_as_interpolated_string(
            *command, std::map<std::string, std::string, std::less<>>{});
    }
    if (!text) {
        return make_error(std::string(kMissingCommand));
    }
    // A missing, non-numeric or negative min_ttl keeps 60 without an error: -5 and the string
    // "120" both give 60, while 0 stays 0.
    std::uint32_t min_ttl = 60;
    if (const auto* ttl = first_value(context.block, "min_ttl"); ttl != nullptr) {
        if (const std::int64_t* n = ttl->as_number(); n != nullptr && *n >= 0) {
            // Larger than a 32-bit TTL can hold: the largest one.
            min_ttl = *n > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(*n);
        }
    }
    context.client = std::make_shared<CommandDnsClient>(std::move(*text), min_ttl);
    return {};
}

// The body does not start until awaited and update is held by reference, so the caller has to keep
// it alive until the await completes. Both checks come before the spawn: a refused record starts
// no process.
asio::awaitable<dns::DnsResult> CommandDnsClient::add(const dns::DnsRecordUpdate& update) const {
    if (!valid_record_name(update.name)) {
        co_return tl::unexpected(dns::DnsProviderError(
            fmt::format("DNS command '{}' refused action 'add': the record name is not a valid "
                        "DNS name",
                        command_)));
    }
    if (!valid_record_value(update.value)) {
        co_return tl::unexpected(dns::DnsProviderError(
            fmt::format("DNS command '{}' refused action 'add': the record value holds a control "
                        "character",
                        command_)));
    }
    std::vector<std::string> variables{
        "TARVEX_DNS_ACTION=add",
        "TARVEX_DNS_DOMAIN=" + update.name,
        "TARVEX_DNS_RECORD_TYPE=" + std::string(dns::to_string(update.record_type)),
        "TARVEX_DNS_RECORD_VALUE=" + update.value,
        "TARVEX_DNS_RECORD_TTL=" + std::to_string(update.ttl),
    };
    co_return co_await run("add", std::move(variables));
}

asio::awaitable<dns::DnsResult> CommandDnsClient::remove(std::string name,
                                                         dns::DnsRecordType type) const {
    if (!valid_record_name(name)) {
        co_return tl::unexpected(dns::DnsProviderError(
            fmt::format("DNS command '{}' refused action 'delete': the record name is not a valid "
                        "DNS name",
                        command_)));
    }
    // A delete names the record by domain and type alone; there is no value or TTL to hand over.
    std::vector<std::string> variables{
        "TARVEX_DNS_ACTION=delete",
        "TARVEX_DNS_DOMAIN=" + name,
        "TARVEX_DNS_RECORD_TYPE=" + std::string(dns::to_string(type)),
    };
    co_return co_await run("delete", std::move(variables));
}

asio::awaitable<dns::DnsResult> CommandDnsClient::run(std::string_view action,
                                                      std::vector<std::string> variables) const {
    auto failed = [&](std::string_view why) {
        return tl::unexpected(dns::DnsProviderError(
            fmt::format("failed to run DNS command '{}': {}", command_, why)));
    };
    auto started = start_program(command_, child_environment(variables));
    if (!started) {
        co_return failed(started.error());
    }
    const pid_t pid = started->pid;
    auto executor = co_await asio::this_coro::executor;
    std::optional<int> status;
    bool timed_out = false;
    if (started->pidfd >= 0) {
        using namespace asio::experimental::awaitable_operators;
        // The descriptor takes over the pidfd and closes it at the end of this block. A pidfd
        // turns readable when its process ends, so waiting for readability is waiting for the
        // exit. as_tuple delivers errors as values, and the || cancels whichever wait loses.
        asio::posix::stream_descriptor descriptor(executor, started->pidfd);
        asio::steady_timer timer(executor, limit_);
        auto exit_wait = descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
        auto limit_wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto first = co_await (std::move(exit_wait) || std::move(limit_wait));
        if (first.index() == 1) {
            timed_out = true;
        } else {
            // The child has ended by now, so the blocking form has nothing to wait for and just
            // collects the status.
            status = reap(pid, true);
        }
    } else {
        // No pidfd: poll for the exit.
        const auto deadline = std::chrono::steady_clock::now() + limit_;
        asio::steady_timer timer(executor);
        while (!(status = reap(pid, false))) {
            if (std::chrono::steady_clock::now() >= deadline) {
                timed_out = true;
                break;
            }
            timer.expires_after(std::chrono::milliseconds(20));
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    // The child is not yet reaped on this path, so its pid cannot have passed to another process.
    // The negative pid reaches the group, and the reap afterwards keeps a zombie from staying
    // behind.
    if (timed_out) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap(pid, true);
        co_return tl::unexpected(dns::DnsProviderError(fmt::format(
            "DNS command '{}' did not finish within {} seconds for action '{}' and was killed",
            command_, std::chrono::duration_cast<std::chrono::seconds>(limit_).count(), action)));
    }
    if (!status) {
        co_return failed(std::strerror(errno));
    }
    if (WIFEXITED(*status)) {
        const int code = WEXITSTATUS(*status);
        if (code == 0) {
            co_return dns::DnsResult{};
        }
        co_return tl::unexpected(dns::DnsProviderError(fmt::format(
            "DNS command '{}' exited with status {} for action '{}'", command_, code, action)));
    }
    // Without WUNTRACED, waitpid reports only an exit or death by signal, so what is left here is
    // a signal.
    co_return tl::unexpected(dns::DnsProviderError(fmt::format(
        "DNS command '{}' exited with status signal for action '{}'", command_, action)));
}

}  // namespace tarvex::dns_command
