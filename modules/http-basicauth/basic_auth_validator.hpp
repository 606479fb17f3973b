#pragma once

// Checks basic_auth blocks (realm, users and their hash strings, brute_force_protection) in
// every scope, and basic_auth_concurrency in the global block.

#include "core/validation.hpp"

namespace tarvex::http_basicauth {

class BasicAuthValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_basicauth
