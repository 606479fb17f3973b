#pragma once

// Checks `abort`, `block`, `allow`, `status` (with its rule block) and `early_hints` of a block,
// in that order, and returns the first fault. Foreign directives inside an `early_hints` block
// are reported as unused without ending the check.

#include "core/validation.hpp"

namespace tarvex::http_response {

class ResponseValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_response
