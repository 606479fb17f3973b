#pragma once

// The subcommands that do not run a server: the adapter choice shared with `run`, `adapt`,
// `validate`/`doctor`, `version` and `directives`.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/configuration_adapter.hpp"
#include "core/module.hpp"
#include "core/result.hpp"
#include "entrypoint/cli.hpp"

namespace tarvex::entrypoint {

inline constexpr std::string_view kDefaultConfigPath = "./tarvex.conf";

// The adapter named by the option, else the first adapter whose extensions list the path's
// extension; none when neither applies.
std::optional<std::string> select_adapter_name(std::string_view config_path,
                                               const std::optional<std::string>& adapter_option,
                                               const core::ConfigurationAdapters& adapters);

struct ResolvedAdapter {
    std::shared_ptr<core::ConfigurationAdapter> adapter;
    core::AdapterParameters parameters;
};

// Parameters from `config-params` (with `file` set to the path only when they hold no pair),
// and the chosen adapter out of `adapters`.
Result<ResolvedAdapter> choose_adapter(const ConfigOptions& options,
                                       core::ConfigurationAdapters& adapters);

// Asks every loader for its adapters only, then chooses as `run` does.
Result<ResolvedAdapter> resolve_adapter(const ConfigOptions& options,
                                        const core::ModuleLoaders& loaders);

Result<void> adapt_command(const ConfigOptions& options, const core::ModuleLoaders& loaders,
                           std::ostream& out);

// `validate` and `doctor`. In JSON mode an invalid result ends the process with status 1,
// through `exit_process` so that tests can observe it.
Result<void> validate_command(const ConfigOptions& options, const core::ModuleLoaders& loaders,
                              bool json, bool doctor, std::ostream& out,
                              void (*exit_process)(int));

void print_version(std::ostream& out);
void print_directives(const core::ModuleLoaders& loaders, std::ostream& out);

}  // namespace tarvex::entrypoint
