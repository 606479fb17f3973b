#pragma once

#include "core/validation.hpp"

namespace tarvex::dns_command {

// Checks a `dns` block naming the `command` kind: a usable `command`, with advice when it is
// not an absolute path.
class CommandProviderValidator final : public core::ProviderValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::dns_command
