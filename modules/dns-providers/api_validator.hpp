#pragma once

#include "core/validation.hpp"

namespace tarvex::dns_providers {

// Checks a `dns` block naming one of the eleven API kinds: the kind's required and choice
// settings, then advice for secrets written in plain text.
class ApiProviderValidator final : public core::ProviderValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::dns_providers
