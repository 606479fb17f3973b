#pragma once

#include "core/module.hpp"

namespace tarvex::config_tarvexconf {

// Registers the native configuration adapter under "tarvexconf".
class NativeConfigurationLoader final : public core::ModuleLoader {
  public:
    void register_config_adapters(core::ConfigurationAdapters& adapters) override;
};

}  // namespace tarvex::config_tarvexconf
