#pragma once

// Running the server as a system service: install, uninstall, the dispatcher branch of `run`,
// the service main and the control handler.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/module.hpp"
#include "core/result.hpp"
#include "entrypoint/cli.hpp"
#include "platform/service_manager.hpp"

namespace tarvex::entrypoint {

inline constexpr std::string_view kServiceName = "Tarvex";
inline constexpr std::string_view kServiceDisplayName = "Tarvex web server";
inline constexpr std::string_view kServiceDescription =
    "Tarvex is a fast, modern web server built for production debugging.";

// One command-line item, quoted so that standard argument splitting gives it back.
std::string quote_argument(std::string_view item);

// The installed command line: the program, "run", "--service" and the configuration options.
std::string service_command_line(std::string_view program, const ConfigOptions& options,
                                 bool verbose);

// What `winservice install` installs with: the configuration options with the configuration
// file's path made absolute (the service runs in the program's folder, so a relative path
// would name another file), after checking that the file exists and validates. Without a path
// the service reads "tarvex.conf" in the program's folder, and that file is checked.
Result<ConfigOptions> check_service_configuration(const ConfigOptions& options,
                                                  const core::ModuleLoaders& loaders);

Result<void> install_service(const ConfigOptions& options, bool verbose,
                             platform::ServiceManager& manager, std::ostream& out);
Result<void> uninstall_service(platform::ServiceManager& manager, std::ostream& out,
                               int stop_wait_seconds = kServiceStopTimeoutSeconds);

// Stop raises the shutdown signal, parameter change the reload signal, interrogate is
// acknowledged, everything else is not implemented (120).
std::uint32_t service_control_handler(platform::ServiceControl control);

// The `service` branch of `run`: system-log logger, stored options and loaders, then the
// dispatcher, which runs the service main until the service stops.
Result<void> start_service_dispatcher(const ConfigOptions& options, bool verbose,
                                      core::ModuleLoaders loaders,
                                      unsigned shutdown_timeout = kDefaultShutdownTimeoutSeconds);

// The service main: runs `run` with the stored options and reports the service as running once
// the first configuration serves, and as stopped at the end. A server that cannot start or
// ends with an error returns that error, so that the process ends with a failure status and
// the service manager marks the service failed.
Result<void> service_main(platform::ServiceHost& host);

}  // namespace tarvex::entrypoint
