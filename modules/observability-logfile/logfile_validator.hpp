#pragma once

#include "core/validation.hpp"

namespace tarvex::logfile {

// The validator of an observability block whose provider is `file`: its two formats (through
// their own validators), then the path and rotation directives' argument shapes.
core::ValidationResult validate_logfile_block(const core::ServerConfigurationBlock& block,
                                              core::ValidationContext& context);

class LogFileValidator final : public core::ProviderValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override {
        return validate_logfile_block(block, context);
    }
};

}  // namespace tarvex::logfile
