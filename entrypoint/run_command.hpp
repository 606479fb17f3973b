#pragma once

// `run`: registrations, adapter choice and the loop over configuration generations.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/configuration_adapter.hpp"
#include "core/layered_configuration.hpp"
#include "core/module.hpp"
#include "core/result.hpp"
#include "entrypoint/cli.hpp"

namespace tarvex::entrypoint {

struct GenerationInputs {
    core::ModuleLoaders loaders;
    core::TypedRegistriesHandle registries;
    std::shared_ptr<core::ConfigurationAdapter> adapter;
    core::AdapterParameters parameters;
    core::ConfigurationValidators validators;
    core::ProtocolValidators protocol_validators;
    std::shared_ptr<const core::ProviderValidators> provider_validators;
    // Called once, when the first generation has started every module: the configuration is
    // loaded and every listener accepts.
    std::function<void()> serving;
    // How long a shutdown waits for the connections still open to finish their requests.
    std::chrono::milliseconds shutdown_grace{std::chrono::seconds(kDefaultShutdownTimeoutSeconds)};
};

// `serving` is called once the first generation serves (the service main reports the service
// as running then).
Result<void> run_command(const RunCommand& command, core::ModuleLoaders loaders,
                         std::function<void()> serving = {});

// Runs generations until shutdown. Returns success after a shutdown, or the error that ended
// the server (a first generation that cannot start, a watcher failure).
Result<void> run_generation_loop(GenerationInputs inputs);

struct RuntimeSettings {
    bool io_uring = false;
    std::optional<std::vector<std::uint64_t>> cpu_affinity;
    bool operator==(const RuntimeSettings&) const = default;
};

// The last `runtime` entry of the innermost layer that has one.
const core::ServerConfigurationDirectiveEntry* find_runtime_block(
    const core::LayeredConfiguration& configuration);
RuntimeSettings read_runtime_settings(const core::LayeredConfiguration& configuration);

}  // namespace tarvex::entrypoint
