#pragma once

#include "core/validation.hpp"

namespace tarvex::logformat_text {

// Checks the text format's options in an observability block: `fields`, `access_pattern` and
// `timestamp_format`, claimed as they are met; the first fault ends the check.
class TextFormatValidator final : public core::ProviderValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::logformat_text
