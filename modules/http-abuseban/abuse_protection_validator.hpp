#pragma once

#include "core/validation.hpp"

namespace tarvex::http_abuseban {

// Checks abuse_protection and abuse_event wherever they stand.
class AbuseProtectionValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_abuseban
