#pragma once

#include "core/module.hpp"

namespace tarvex::config_json {

// Registers the JSON configuration adapter under "json".
class JsonConfigurationLoader final : public core::ModuleLoader {
  public:
    void register_config_adapters(core::ConfigurationAdapters& adapters) override;
};

}  // namespace tarvex::config_json
