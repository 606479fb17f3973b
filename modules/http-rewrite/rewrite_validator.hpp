#pragma once

// Checks every `rewrite` entry (two arguments, a pattern that compiles, a string replacement,
// known options of the right shape) and every `rewrite_log` entry; the first fault ends the
// check of the block.

#include "core/validation.hpp"

namespace tarvex::http_rewrite {

class RewriteValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_rewrite
