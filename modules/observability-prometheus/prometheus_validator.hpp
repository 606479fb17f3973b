#pragma once

#include "core/validation.hpp"

namespace tarvex::prometheus {

// Checks an `observability` block whose provider is "prometheus".
class PrometheusProviderValidator final : public core::ProviderValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::prometheus
