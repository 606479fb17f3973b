/*
 * Runs the commands that print or check something and then end. For a configuration, the options
 * pick one adapter, the adapter loads it with the resolved parameters, and the result is written
 * as JSON or passed through validation. Most failures travel back to the caller as a Result; in
 * JSON mode, validation instead prints a load failure or an invalid result and reports it through
 * the exit callback.
 */
#include "entrypoint/commands.hpp"

#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "core/configuration_json.hpp"
#include "core/directive_doc.hpp"
#include "core/pretty_json.hpp"
#include "entrypoint/build_info.hpp"
#include "entrypoint/validation_pass.hpp"

namespace tarvex::entrypoint {

std::optional<std::string> select_adapter_name(std::string_view config_path,
                                               const std::optional<std::string>& adapter_option,
                                               const core::ConfigurationAdapters& adapters) {
    // An explicit name is returned without checking that it is registered; choose_adapter finds
    // that out when it looks the name up.
    if (adapter_option) return *adapter_option;
    std::filesystem::path path{std::string(config_path)};
    std::string file_name = path.filename().string();
    // ".." needs its own test: its last dot is at index 1, so it would otherwise pass as a name
    // with an empty extension.
    if (file_name.empty() || file_name == "..") return std::nullopt;
    auto dot = file_name.rfind('.');
    // Only the text after the last dot counts: "site.tar.conf" yields "conf". A leading dot alone
    // starts a hidden file's name, so ".conf" has no extension.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string extension = file_name.substr(dot + 1);
    for (const auto& [name, adapter] : adapters) {
        for (const auto& listed : adapter->file_extensions()) {
            if (listed == extension) return name;
        }
    }
    return std::nullopt;
}

Result<ResolvedAdapter> choose_adapter(const ConfigOptions& options,
                                       core::ConfigurationAdapters& adapters) {
    core::AdapterParameters parameters;
    if (options.config_params) parameters = core::parse_adapter_parameters(*options.config_params);
    std::string path = options.config_path ? *options.config_path : std::string(kDefaultConfigPath);
    auto name = select_adapter_name(path, options.config_adapter, adapters);
    // The path has already served to choose the adapter, so it matters for that even when the
    // parameters hold pairs and no "file" entry is added.
    if (parameters.empty()) parameters.emplace("file", path);
    if (!name) {
        return make_error(
            "Configuration adapter not specified and could not be determined from file "
            "extension");
    }
    auto found = adapters.find(*name);
    if (found == adapters.end()) return make_error("Configuration adapter not found");
    // The adapter is moved out of the caller's map and its entry erased, so no emptied pointer
    // stays behind. Choosing the same name again from that map therefore fails.
    ResolvedAdapter resolved{std::move(found->second), std::move(parameters)};
    adapters.erase(found);
    return resolved;
}

Result<ResolvedAdapter> resolve_adapter(const ConfigOptions& options,
                                        const core::ModuleLoaders& loaders) {
    core::ConfigurationAdapters adapters;
    // The map is local; the chosen adapter outlives it because ResolvedAdapter holds the shared
    // pointer.
    for (const auto& loader : loaders) loader->register_config_adapters(adapters);
    return choose_adapter(options, adapters);
}

Result<void> adapt_command(const ConfigOptions& options, const core::ModuleLoaders& loaders,
                           std::ostream& out) {
    auto resolved = resolve_adapter(options, loaders);
    if (!resolved) return tl::unexpected(resolved.error());
    auto loaded = resolved->adapter->load(resolved->parameters);
    if (!loaded) return make_error("Failed to load configuration: {}", loaded.error().error().full_message());
    core::ServerConfiguration configuration = std::move(loaded->configuration);
    // The configuration is read once here, so the watcher is released before the output is
    // written.
    loaded->watcher.reset();
    out << core::write_configuration_json(configuration) << '\n';
    out.flush();
    return {};
}

Result<void> validate_command(const ConfigOptions& options, const core::ModuleLoaders& loaders,
                              bool json, bool doctor, std::ostream& out,
                              void (*exit_process)(int)) {
    auto resolved = resolve_adapter(options, loaders);
    if (!resolved) return tl::unexpected(resolved.error());

    // The flush comes before exit_process, which may not return, so the JSON is handed over first.
    // If the callback does return, the command still returns success, and the status passed to it
    // is the only sign of an invalid result.
    auto write_json = [&](const ValidationResult& result) {
        out << diagnostics_to_json(result) << '\n';
        out.flush();
        if (!result.valid) exit_process(1);
    };

    auto loaded = resolved->adapter->load(resolved->parameters);
    if (!loaded) {
        if (!json) {
            return make_error("Failed to load configuration: {}", loaded.error().error().full_message());
        }
        // In JSON mode a load failure takes the same shape as a validation finding, so a consumer
        // parses one format. It has no scope, and a span only when the error carries a location.
        ValidationResult failed;
        failed.valid = false;
        std::optional<core::ServerConfigurationSpan> span;
        if (const auto& location = loaded.error().location()) {
            span = core::ServerConfigurationSpan{location->line, location->column, location->file};
        }
        failed.diagnostics.push_back(core::ConfigurationDiagnostic{
            core::DiagnosticKind::InvalidConfiguration, loaded.error().message(), {}, span});
        write_json(failed);
        return {};
    }
    loaded->watcher.reset();

    ValidationResult result = validate_configuration(loaders, loaded->configuration);
    // Filtering happens before the output form is chosen, so JSON and text start from the same
    // result.
    if (!doctor) remove_best_practice(result);
    if (json) {
        write_json(result);
        return {};
    }
    return report_diagnostics(result, true);
}

void print_version(std::ostream& out) {
    const BuildInfo& info = build_info();
    out << "Tarvex " << info.version << '\n'
        << "  Compiled on: " << info.build_date << '\n'
        << "  Git commit: " << info.commit << '\n'
        << "  Build target: " << info.target << '\n'
        << "  Compiler: " << info.compiler << '\n'
        << "  Build host: " << info.host << '\n';
    out.flush();
}

void print_directives(const core::ModuleLoaders& loaders, std::ostream& out) {
    core::DirectiveDocs docs;
    // Every loader adds to the same collection, which makes the output one JSON document instead
    // of one per loader.
    for (const auto& loader : loaders) loader->directive_docs(docs);
    std::string text;
    core::append_pretty_json(core::directive_docs_to_json(docs), text);
    text += '\n';
    out << text;
    out.flush();
}

}  // namespace tarvex::entrypoint
