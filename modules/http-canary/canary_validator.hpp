#pragma once

// Checks `canary` directives and their blocks, stopping at the first fault of a block.

#include "core/validation.hpp"

namespace tarvex::http_canary {

class CanaryValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_canary
