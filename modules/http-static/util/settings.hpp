#pragma once

// How the static-file module reads its directives from a request's layered configuration.

#include <optional>
#include <string_view>

#include "core/layered_configuration.hpp"

namespace tarvex::http_static {

// The first argument of the last entry of the innermost layer whose last entry of the
// directive has an argument (`compressed`, `etag`, `file_cache_control`, `root`).
const core::ServerConfigurationValue* setting_value(const core::LayeredConfiguration& configuration,
                                                    std::string_view directive);

// On unless the value is the Boolean false.
bool setting_on_unless_false(const core::LayeredConfiguration& configuration,
                             std::string_view directive);

// Decided by the last entry of the innermost layer that has the directive: bare means on, a
// Boolean its value, anything else on; absent everywhere means off.
bool setting_flag(const core::LayeredConfiguration& configuration, std::string_view directive);

}  // namespace tarvex::http_static
