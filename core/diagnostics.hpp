#pragma once

#include <optional>
#include <string>

#include "core/server_configuration.hpp"
#include "core/validation.hpp"

namespace tarvex::core {

// A best-practice finding with the context's current scope label.
ConfigurationDiagnostic config_warning(const ValidationContext& context, std::string message,
                                       std::optional<ServerConfigurationSpan> span = std::nullopt);

}  // namespace tarvex::core
