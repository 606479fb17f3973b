/*
 * Creates a new JSON adapter on each call; insert_or_assign replaces an entry already held under
 * the same name.
 */
#include "modules/config-json/json_configuration_loader.hpp"

#include "modules/config-json/json_configuration_adapter.hpp"

namespace tarvex::config_json {

void JsonConfigurationLoader::register_config_adapters(core::ConfigurationAdapters& adapters) {
    adapters.insert_or_assign("json", std::make_shared<JsonConfigurationAdapter>());
}

}  // namespace tarvex::config_json
