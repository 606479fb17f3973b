#pragma once

// Checks `set_var` entries (and their blocks) and `log_field` entries, stopping at the first
// fault of a block; every `set_var` entry is checked before any `log_field` entry.

#include "core/validation.hpp"

namespace tarvex::http_variables {

class VariablesValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_variables
