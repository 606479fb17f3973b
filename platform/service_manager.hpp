#pragma once

// The service manager as the server sees it: installing and removing a service, asking for its
// state and stopping it, and, inside the service, the dispatcher that runs the service main,
// hands it stop and parameter-change controls and reports running and stopped states.
//
// On Linux the service manager is systemd: a service is a unit file, controls arrive as
// signals (stop as SIGTERM, parameter change as SIGHUP through ExecReload), and states are
// reported on the manager's notification socket (running as READY=1; STOPPING=1 as soon as a
// stop begins, or when the service stops of itself).
// SIGUSR1 asks for the log files to be reopened and SIGUSR2 is ignored.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarvex::platform {

enum class ServiceState : std::uint8_t { Stopped = 1, Running = 4, Other = 0 };

struct ServiceDefinition {
    std::string name;
    std::string display_name;
    std::string description;
    // The program and its arguments, already quoted into one command line.
    std::string command_line;
    // How long the manager lets a stop take before it kills the service.
    unsigned stop_timeout_seconds = 45;
};

class ServiceManager {
  public:
    virtual ~ServiceManager() = default;
    // Fails when a service of that name exists.
    virtual Result<void> create_service(const ServiceDefinition& definition) = 0;
    virtual Result<void> set_description(std::string_view name, std::string_view description) = 0;
    virtual Result<ServiceState> query_state(std::string_view name) = 0;
    virtual Result<void> stop(std::string_view name) = 0;
    virtual Result<void> delete_service(std::string_view name) = 0;
};

// systemd: unit files in /etc/systemd/system (or $TARVEX_SYSTEMD_UNIT_DIR), states and stops
// through systemctl when systemd runs on the machine.
std::unique_ptr<ServiceManager> system_service_manager();

// The controls the service main may receive.
enum class ServiceControl : std::uint32_t { Stop = 1, Interrogate = 4, ParamChange = 6, Pause = 2 };

// Inside a service: report states and receive controls.
class ServiceHost {
  public:
    virtual ~ServiceHost() = default;
    // Registers the control handler; controls that arrive before this are lost.
    virtual Result<void> register_control_handler(
        std::function<std::uint32_t(ServiceControl)> handler) = 0;
    virtual Result<void> report_state(ServiceState state) = 0;
};

// Runs `service_main` as the service named `name` and returns what it returned once it has
// finished. Fails at once when the process was not started by the service manager.
Result<void> run_service_dispatcher(std::string_view name,
                                    const std::function<Result<void>(ServiceHost&)>& service_main);

// The folder the service manager keeps for the service's persistent state (systemd's
// StateDirectory=, handed over as $STATE_DIRECTORY), when the process runs as a service and
// the manager gave one.
std::optional<std::string> service_state_directory();

// The path of the running program.
Result<std::string> executable_path();

}  // namespace tarvex::platform
