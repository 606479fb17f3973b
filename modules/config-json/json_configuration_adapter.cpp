#include "modules/config-json/json_configuration_adapter.hpp"

#include <xxhash.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/configuration_json.hpp"

namespace tarvex::config_json {

using core::ConfigurationLoadError;

core::ConfigurationLoadResult JsonConfigurationAdapter::load(
    const core::AdapterParameters& parameters) const {
    auto file_param = parameters.find("file");
    if (file_param == parameters.end()) {
        return tl::unexpected(ConfigurationLoadError::plain(
            "'file' parameter is required for 'json' configuration adapter"));
    }
    const std::string& file = file_param->second;
    const std::filesystem::path path(file);

    // The file is watched before it is read: an edit saved after the read, while this load
    // runs, then still comes as a notice. A file that cannot be read is reported as such,
    // whether or not it could be watched.
    std::unique_ptr<core::FileConfigurationWatcher> watcher;
    std::optional<Error> watch_failure;
    if (core::watch_enabled(parameters)) {
        auto created = core::FileConfigurationWatcher::create({path});
        if (created)
            watcher = std::move(*created);
        else
            watch_failure = std::move(created.error());
    }

    auto text = core::read_whole_file(path);
    if (!text) {
        return tl::unexpected(ConfigurationLoadError::plain(fmt::format(
            "Failed to read configuration file '{}': {}", file, text.error().message())));
    }
    if (!core::is_valid_utf8(*text)) {
        return tl::unexpected(ConfigurationLoadError::plain(fmt::format(
            "Failed to read configuration file '{}': {}", file, "the file is not valid UTF-8")));
    }

    core::LoadedConfiguration loaded;
    loaded.content_hash = core::format_content_hash(XXH3_64bits(text->data(), text->size()));
    loaded.modified =
        core::modification_time(path).value_or(std::chrono::system_clock::time_point{});
    loaded.files.push_back(path);

    // The watcher exists before parsing, so that a fault fixed right after this load is seen.
    if (watch_failure)
        return tl::unexpected(ConfigurationLoadError(std::move(*watch_failure)));
    if (watcher) {
        loaded.watcher = std::move(watcher);
    } else {
        loaded.watcher = std::make_unique<core::NoopConfigurationWatcher>();
    }

    auto configuration = core::read_configuration_json(*text);
    if (!configuration) {
        const auto& e = configuration.error();
        return tl::unexpected(ConfigurationLoadError::located(
            file, e.line, e.column,
            fmt::format("Failed to parse configuration file '{}': {}", file, e.message)));
    }
    loaded.configuration = std::move(*configuration);
    return loaded;
}

}  // namespace tarvex::config_json
