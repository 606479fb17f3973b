#pragma once

// Checks `map` directives and their rule blocks, stopping at the first fault of a block.
// Plain regular expressions are compiled to prove that they compile.

#include "core/validation.hpp"

namespace tarvex::http_map {

class MapValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_map
