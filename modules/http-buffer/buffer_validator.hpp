#pragma once

// Checks `buffer_request` and `buffer_response`: at most one argument, a number, not negative.

#include "core/validation.hpp"

namespace tarvex::http_buffer {

class BufferValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_buffer
