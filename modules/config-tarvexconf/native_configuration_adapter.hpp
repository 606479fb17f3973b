#pragma once

// The adapter for the native configuration language: reads the main file, expands top-level
// includes (glob patterns, relative to the including file), parses every file and hands the
// statements, in load order, to the translation.

#include <filesystem>
#include <string>
#include <vector>

#include "core/configuration_adapter.hpp"
#include "tarvexconf/translation.hpp"

namespace tarvex::config_tarvexconf {

class NativeConfigurationAdapter final : public core::ConfigurationAdapter {
  public:
    core::ConfigurationLoadResult load(const core::AdapterParameters& parameters) const override;
    std::vector<std::string> file_extensions() const override { return {"conf", "tarvex"}; }
};

// The statements of `path` and, recursively, of every file it includes at top level.
// `include_stack` holds the canonical paths being expanded (outermost first), `loaded_files`
// every canonical path read so far, each once, in first-read order. With a `watcher`, each
// file is watched before it is first read.
tl::expected<std::vector<tarvexconf::LoadedStatement>, core::ConfigurationLoadError>
load_configuration_file(const std::filesystem::path& path,
                        std::vector<std::filesystem::path>& include_stack,
                        std::vector<std::filesystem::path>& loaded_files,
                        core::FileConfigurationWatcher* watcher = nullptr);

}  // namespace tarvex::config_tarvexconf
