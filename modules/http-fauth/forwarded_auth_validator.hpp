#pragma once

// Checks auth_to entries and their sub-directives in every scope, and
// auth_to_concurrent_conns in the global block.

#include "core/validation.hpp"

namespace tarvex::http_fauth {

class ForwardedAuthValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_fauth
