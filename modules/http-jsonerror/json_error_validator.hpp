#pragma once

#include "core/validation.hpp"

namespace tarvex::http_jsonerror {

// Checks the `json_errors` entries of one block and the sub-directives of their blocks.
class JsonErrorValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_jsonerror
