#include "core/server_configuration.hpp"

namespace tarvex::core {

DirectiveMap& ServerConfigurationBlock::directives_mut() {
    if (directives.use_count() != 1) {
        directives = std::make_shared<const DirectiveMap>(*directives);
    }
    // The map is ours alone now, so dropping const is sound.
    return const_cast<DirectiveMap&>(*directives);
}

}  // namespace tarvex::core
