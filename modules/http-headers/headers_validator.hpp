#pragma once

#include "core/validation.hpp"

namespace tarvex::http_headers {

// Checks the `header` rules and `cors` blocks of one block: the first fault fails the block;
// best-practice and unknown sub-directive findings are added to the context.
class HeadersValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_headers
