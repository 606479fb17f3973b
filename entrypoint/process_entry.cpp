#include "entrypoint/process_entry.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "entrypoint/build_info.hpp"
#include "entrypoint/cli.hpp"
#include "entrypoint/commands.hpp"
#include "entrypoint/module_loaders.hpp"
#include "entrypoint/run_command.hpp"
#include "entrypoint/service.hpp"

namespace tarvex::entrypoint {
namespace {

// Installs the console logger at `level` unless a logger exists; false when another install won.
bool init_console_logger(core::LogLevel level) {
    if (core::logger_installed())
        return true;
    return static_cast<bool>(core::install_logger(core::console_logger_config(level)));
}

// What a command prints on standard output is its product (the JSON of `adapt`, the
// directive list, the help): output that did not reach its file, a full disk or a closed
// pipe, makes a successful command fail with the reason, not end with status 0 and a cut file.
[[noreturn]] void exit_process(int status) {
    std::cout.flush();
    errno = 0;
    const bool flush_failed = std::fflush(stdout) != 0;
    const int flush_error = errno;
    if (status == 0 && (flush_failed || std::ferror(stdout) != 0 || std::cout.fail())) {
        // The reason is known only when the last flush failed; earlier writes left errno behind.
        std::cerr << "Error: cannot write to standard output"
                  << (flush_failed && flush_error != 0
                          ? std::string(": ") + std::strerror(flush_error)
                          : std::string())
                  << std::endl;
        status = 1;
    }
    std::cerr.flush();
    std::exit(status);
}

Result<void> dispatch_command(const std::vector<std::string>& args, core::ModuleLoaders loaders) {
    CliOutcome outcome = parse_command_line(args, std::cout, std::cerr);
    if (auto* stop = std::get_if<CliExit>(&outcome))
        exit_process(stop->status);
    const CliCommand& command = std::get<CliCommand>(outcome);
    return std::visit(
        [&](const auto& c) -> Result<void> {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, RunCommand>) {
                return run_command(c, std::move(loaders));
            } else if constexpr (std::is_same_v<C, ValidateCommand>) {
                if (!c.json)
                    (void)init_console_logger(core::LogLevel::Info);
                return validate_command(c.config, loaders, c.json, c.doctor, std::cout,
                                        [](int status) { exit_process(status); });
            } else if constexpr (std::is_same_v<C, AdaptCommand>) {
                return adapt_command(c.config, loaders, std::cout);
            } else if constexpr (std::is_same_v<C, ServiceInstallCommand>) {
                // A service that cannot load its configuration would only fail at its start:
                // the configuration's messages belong here, before anything is installed.
                (void)init_console_logger(core::LogLevel::Info);
                auto checked = check_service_configuration(c.config, loaders);
                if (!checked)
                    return tl::unexpected(checked.error());
                auto manager = platform::system_service_manager();
                return install_service(*checked, c.verbose, *manager, std::cout);
            } else if constexpr (std::is_same_v<C, ServiceUninstallCommand>) {
                auto manager = platform::system_service_manager();
                return uninstall_service(*manager, std::cout);
            } else if constexpr (std::is_same_v<C, VersionCommand>) {
                print_version(std::cout);
                return {};
            } else {
                print_directives(loaders, std::cout);
                return {};
            }
        },
        command);
}

}  // namespace

void crash_report(std::string_view message, bool has_message, core::CrashLocation location) {
    std::string text = has_message ? std::string(message) : std::string("<unknown crash>");
    std::string where = fmt::format("{}:{}:{}", location.file, location.line, location.column);
    if (!core::logger_installed() && !init_console_logger(core::LogLevel::Error)) {
        std::cerr << "Tarvex web server just crashed (failed to init the logger): " << text
                  << " (at " << where << ")" << std::endl;
        return;
    }
    const BuildInfo& info = build_info();
    core::log_message(core::LogLevel::Error,
                      fmt::format("Tarvex web server just crashed (!): {} (at {})", text, where));
    core::log_message(core::LogLevel::Error, fmt::format("Tarvex version: {}", info.version));
    core::log_message(core::LogLevel::Error, fmt::format("Build target: {}", info.target));
    core::log_message(core::LogLevel::Error,
                      "If you believe it's a bug, please report it at the project's issue "
                      "tracker. Consider sharing the build information (as shown above).");
    // The process aborts next, without the exit handlers that write out a console backlog.
    core::flush_log(std::chrono::seconds(1));
}

namespace {

// A program started with standard input, output or error closed (`>&-`, some launchers)
// would hand those numbers to the first descriptors it opens, the event loops' wake-up
// descriptors, log files or sockets, and its console lines would then be written into them.
// Each closed one is held by /dev/null before anything else opens a descriptor: this runs
// ahead of the static constructors, some of which open descriptors of their own.
[[gnu::constructor(101)]] void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd < 0)
            return;
        if (null_fd != fd) {
            // Lower numbers are held already, so the open takes `fd`; this is only a guard.
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

}  // namespace

void process_entry(int argc, char** argv) {
    core::install_crash_hook(crash_report);
    // A peer that goes away while a file is sent straight from its descriptor makes the kernel
    // raise SIGPIPE (sendfile has no flag to refuse it), which would end the whole process
    // without a word; the failed write is reported as EPIPE and the connection closes instead.
    std::signal(SIGPIPE, SIG_IGN);
    core::ModuleLoaders loaders = build_module_loaders();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    Result<void> result = dispatch_command(args, std::move(loaders));
    if (result)
        exit_process(0);
    (void)init_console_logger(core::LogLevel::Error);
    if (core::logger_installed()) {
        core::log_message(core::LogLevel::Error, result.error().full_message());
    } else {
        std::cerr << "Error: " << result.error().full_message() << std::endl;
    }
    exit_process(1);
}

}  // namespace tarvex::entrypoint
