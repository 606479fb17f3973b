#pragma once

// The adapter for configurations written directly in the JSON form of the model: one file, no
// includes, no translation.

#include <string>
#include <vector>

#include "core/configuration_adapter.hpp"

namespace tarvex::config_json {

class JsonConfigurationAdapter final : public core::ConfigurationAdapter {
  public:
    // Reads `file` (as given, not canonicalised) and watches it when `watch` is on.
    core::ConfigurationLoadResult load(const core::AdapterParameters& parameters) const override;
    std::vector<std::string> file_extensions() const override { return {"json"}; }
};

}  // namespace tarvex::config_json
