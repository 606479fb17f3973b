#include "entrypoint/service.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "core/cancellation.hpp"
#include "core/logger.hpp"
#include "entrypoint/commands.hpp"
#include "entrypoint/run_command.hpp"
#include "entrypoint/validation_pass.hpp"

namespace tarvex::entrypoint {
namespace {

struct ServiceParameters {
    ConfigOptions options;
    bool verbose = false;
    unsigned shutdown_timeout = kDefaultShutdownTimeoutSeconds;
};

std::mutex service_lock;
std::optional<ServiceParameters> service_parameters;
std::optional<core::ModuleLoaders> module_loaders;

}  // namespace

std::string quote_argument(std::string_view item) {
    bool plain = !item.empty() && item.find_first_of(" \t\n\v\"") == std::string_view::npos;
    if (plain)
        return std::string(item);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : item) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string service_command_line(std::string_view program, const ConfigOptions& options,
                                 bool verbose) {
    std::vector<std::string> items{std::string(program), "run", "--service"};
    if (options.config_path)
        items.insert(items.end(), {"--config", *options.config_path});
    if (options.config_params)
        items.insert(items.end(), {"--config-params", *options.config_params});
    if (options.config_adapter) {
        items.insert(items.end(), {"--config-adapter", *options.config_adapter});
    }
    if (verbose)
        items.push_back("--verbose");
    std::string line;
    for (const auto& item : items) {
        if (!line.empty())
            line += ' ';
        line += quote_argument(item);
    }
    return line;
}

Result<ConfigOptions> check_service_configuration(const ConfigOptions& options,
                                                  const core::ModuleLoaders& loaders) {
    namespace fs = std::filesystem;
    fs::path path;
    if (options.config_path) {
        path = *options.config_path;
    } else if (auto program = platform::executable_path()) {
        path = fs::path(*program).parent_path() / fs::path(kDefaultConfigPath).filename();
    } else {
        return tl::unexpected(program.error());
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        return make_error("Cannot make the configuration path {} absolute: {}", path.string(),
                          ec.message());
    }
    absolute = absolute.lexically_normal();
    ConfigOptions checked = options;
    if (options.config_path)
        checked.config_path = absolute.string();
    // Parameters name their own file; the adapter reports it when it does not load.
    if (!options.config_params && !fs::is_regular_file(absolute, ec)) {
        return make_error("The configuration file {} does not exist; the service was not installed",
                          absolute.string());
    }
    ConfigOptions validated = checked;
    validated.config_path = absolute.string();
    // As the service's first generation will: every finding is logged, and an invalid
    // configuration installs nothing.
    auto refuse = [](const Error& error) {
        return make_error("{}; the service was not installed", error.full_message());
    };
    auto resolved = resolve_adapter(validated, loaders);
    if (!resolved)
        return refuse(resolved.error());
    auto loaded = resolved->adapter->load(resolved->parameters);
    if (!loaded) {
        return refuse(
            Error(fmt::format("Failed to load configuration: {}", loaded.error().error().full_message())));
    }
    loaded->watcher.reset();
    ValidationResult result = validate_configuration(loaders, loaded->configuration);
    remove_best_practice(result);
    if (auto reported = report_diagnostics(result, false); !reported) {
        return refuse(reported.error());
    }
    return checked;
}

Result<void> install_service(const ConfigOptions& options, bool verbose,
                             platform::ServiceManager& manager, std::ostream& out) {
    auto program = platform::executable_path();
    if (!program)
        return tl::unexpected(program.error());
    platform::ServiceDefinition definition{
        std::string(kServiceName), std::string(kServiceDisplayName),
        std::string(kServiceDescription), service_command_line(*program, options, verbose),
        kServiceStopTimeoutSeconds};
    if (auto created = manager.create_service(definition); !created)
        return created;
    if (auto described = manager.set_description(kServiceName, kServiceDescription); !described) {
        return described;
    }
    out << "Service '" << kServiceName << "' installed successfully\n"
        << "The service will start with the configured arguments.\n"
        << "\n"
        << "To start the service:\n"
        << "  systemctl daemon-reload\n"
        << "  systemctl enable " << kServiceName << "\n"
        << "  systemctl start " << kServiceName << "\n"
        << "\n"
        << "To view service logs, run:\n"
        << "  journalctl -u " << kServiceName << "\n";
    out.flush();
    return {};
}

Result<void> uninstall_service(platform::ServiceManager& manager, std::ostream& out,
                               int stop_wait_seconds) {
    auto state = manager.query_state(kServiceName);
    if (state && *state != platform::ServiceState::Stopped) {
        out << "Stopping service...\n";
        out.flush();
        if (auto stopped = manager.stop(kServiceName); !stopped)
            return stopped;
        auto began = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - began < std::chrono::seconds(stop_wait_seconds)) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            auto now = manager.query_state(kServiceName);
            if (now && *now == platform::ServiceState::Stopped)
                break;
        }
    }
    if (auto deleted = manager.delete_service(kServiceName); !deleted)
        return deleted;
    out << "Service '" << kServiceName << "' uninstalled successfully\n";
    out.flush();
    return {};
}

std::uint32_t service_control_handler(platform::ServiceControl control) {
    switch (control) {
        case platform::ServiceControl::Stop:
            if (core::log_enabled(core::LogLevel::Debug)) {
                core::log_message(core::LogLevel::Debug, "Service stop signal received");
            }
            core::SHUTDOWN_SIGNAL.raise();
            return 0;
        case platform::ServiceControl::ParamChange:
            if (core::log_enabled(core::LogLevel::Debug)) {
                core::log_message(core::LogLevel::Debug,
                                  "Service config reload signal received (ParamChange)");
            }
            core::RELOAD_SIGNAL.raise();
            return 0;
        case platform::ServiceControl::Interrogate:
            return 0;
        default:
            return 120;
    }
}

Result<void> start_service_dispatcher(const ConfigOptions& options, bool verbose,
                                      core::ModuleLoaders loaders, unsigned shutdown_timeout) {
    auto level = verbose ? core::LogLevel::Debug : core::LogLevel::Info;
    auto source = platform::EventSource::register_source(std::string(kServiceName));
    core::LoggerConfig config;
    if (source) {
        config.max_level = level;
        config.event_source = std::move(*source);
        config.console = false;
        config.colour = false;
    } else {
        // No system log socket (a container, a minimal system): the service manager keeps
        // what the service writes to standard error, so the lines go there instead.
        config = core::console_logger_config(level);
        config.colour = false;
        config.stdout_fd = 2;
    }
    if (auto installed = core::install_logger(std::move(config)); !installed) {
        return make_error("Logger already initialized");
    }
    if (!source) {
        core::log_message(core::LogLevel::Warn,
                          fmt::format("The system log cannot be reached ({}); logging to "
                                      "standard error",
                                      source.error().full_message()));
    }
    core::log_message(core::LogLevel::Info, "Starting tarvex as a systemd service");
    {
        std::lock_guard lock(service_lock);
        if (!service_parameters)
            service_parameters = ServiceParameters{options, verbose, shutdown_timeout};
        module_loaders = std::move(loaders);
    }
    return platform::run_service_dispatcher(
        kServiceName, [](platform::ServiceHost& host) { return service_main(host); });
}

Result<void> service_main(platform::ServiceHost& host) {
    auto fail = [](const Error& error) -> Result<void> {
        std::cerr << "Service failed: " << error.full_message() << std::endl;
        return tl::unexpected(error);
    };
    if (auto registered = host.register_control_handler(service_control_handler); !registered) {
        return fail(registered.error());
    }
    std::optional<ServiceParameters> parameters;
    core::ModuleLoaders loaders;
    {
        std::lock_guard lock(service_lock);
        parameters = service_parameters;
        if (module_loaders) {
            loaders = std::move(*module_loaders);
            module_loaders.reset();
        }
    }
    if (!parameters)
        return fail(Error("Service command line parameters not set"));
    if (auto program = platform::executable_path()) {
        std::error_code ec;
        std::filesystem::current_path(std::filesystem::path(*program).parent_path(), ec);
    }
    // The manager hears that the service runs only once it serves: a configuration that does
    // not load, a certificate that is missing or a port in use ends the start as a failure.
    Result<void> running;
    auto serving = [&] {
        core::log_message(core::LogLevel::Info, fmt::format("{} service started", kServiceName));
        running = host.report_state(platform::ServiceState::Running);
        if (!running) {
            std::cerr << "Service failed: " << running.error().full_message() << std::endl;
        }
    };
    RunCommand run{parameters->options, parameters->verbose, false, parameters->shutdown_timeout};
    Result<void> served = run_command(run, std::move(loaders), serving);
    if (auto reported = host.report_state(platform::ServiceState::Stopped); !reported) {
        (void)fail(reported.error());
    }
    if (!served)
        return served;
    core::log_message(core::LogLevel::Info, fmt::format("{} service stopped", kServiceName));
    return {};
}

}  // namespace tarvex::entrypoint
