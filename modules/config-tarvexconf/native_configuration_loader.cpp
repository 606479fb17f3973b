/*
 * Puts a shared native adapter into the given adapter table under "tarvexconf", replacing an entry
 * already stored under that name.
 */
#include "modules/config-tarvexconf/native_configuration_loader.hpp"

#include "modules/config-tarvexconf/native_configuration_adapter.hpp"

namespace tarvex::config_tarvexconf {

void NativeConfigurationLoader::register_config_adapters(core::ConfigurationAdapters& adapters) {
    adapters.insert_or_assign("tarvexconf", std::make_shared<NativeConfigurationAdapter>());
}

}  // namespace tarvex::config_tarvexconf
