#pragma once

#include "core/validation.hpp"

namespace tarvex::http_replace {

// Checks `replace`, `replace_last_modified` and `replace_filter_types` in one block.
class ReplaceValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_replace
