#pragma once

#include "core/validation.hpp"

namespace tarvex::http_compression {

// Checks the `dynamic_compressed` entries of one block: none or one boolean argument.
class DynamicCompressionValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_compression
