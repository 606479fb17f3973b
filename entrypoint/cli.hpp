#pragma once

// The server's command line: seven subcommands, the shared options, and the exit statuses of
// the parser itself (0 for help, 2 for usage errors).

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvex::entrypoint {

struct ConfigOptions {
    std::optional<std::string> config_path;
    std::optional<std::string> config_params;
    std::optional<std::string> config_adapter;
    bool operator==(const ConfigOptions&) const = default;
};

// How long a stop waits, by default, for the requests in progress to finish before it closes
// the connections that are left.
inline constexpr unsigned kDefaultShutdownTimeoutSeconds = 30;
// How long the service manager gives a stop: the shutdown timeout, then up to 10 seconds for
// the server's threads to end, and a margin.
inline constexpr unsigned kServiceStopTimeoutSeconds = kDefaultShutdownTimeoutSeconds + 15;

struct RunCommand {
    ConfigOptions config;
    bool verbose = false;
    bool service = false;
    unsigned shutdown_timeout = kDefaultShutdownTimeoutSeconds;  // seconds
    bool operator==(const RunCommand&) const = default;
};
struct ValidateCommand {
    ConfigOptions config;
    bool json = false;
    bool doctor = false;
    bool operator==(const ValidateCommand&) const = default;
};
struct AdaptCommand {
    ConfigOptions config;
    bool operator==(const AdaptCommand&) const = default;
};
struct ServiceInstallCommand {
    ConfigOptions config;
    bool verbose = false;
    bool operator==(const ServiceInstallCommand&) const = default;
};
struct ServiceUninstallCommand {
    bool operator==(const ServiceUninstallCommand&) const = default;
};
struct VersionCommand {
    bool operator==(const VersionCommand&) const = default;
};
struct DirectivesCommand {
    bool operator==(const DirectivesCommand&) const = default;
};

using CliCommand = std::variant<RunCommand, ValidateCommand, AdaptCommand, ServiceInstallCommand,
                                ServiceUninstallCommand, VersionCommand, DirectivesCommand>;

// The parser stopped on its own (help, or a usage error) with this process exit status; what it
// had to say has been written to the given streams.
struct CliExit {
    int status = 0;
};

using CliOutcome = std::variant<CliCommand, CliExit>;

// Parses the arguments that follow the program name. Help goes to `out`, usage errors to `err`.
CliOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err);

}  // namespace tarvex::entrypoint
