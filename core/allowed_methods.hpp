#pragma once

// The value answered to an OPTIONS request for the target *: `options_allowed_methods` inside a
// scope's `http` block.

#include <functional>
#include <optional>

#include "core/server_configuration.hpp"

namespace tarvex::core {

// Probe of one layer, for lookup_layered: the first argument of the last
// `options_allowed_methods` entry of the last `http` entry's block. A last `http` entry without
// a block, or a last `options_allowed_methods` entry without arguments, answers none here (an
// earlier entry is not consulted), so that the next layer out is asked. The value is the
// configuration's own; an interpolated one is resolved by the caller.
using ConfigurationValueRef = std::reference_wrapper<const ServerConfigurationValue>;

std::optional<ConfigurationValueRef> lookup_options_allowed_methods(
    const ServerConfigurationBlock& layer);

}  // namespace tarvex::core
