#pragma once

// Checks every `cache` directive of a block and the directives nested in it.

#include "core/validation.hpp"

namespace tarvex::http_cache {

class CacheValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_cache
