#pragma once

// Checks of the process-wide directives (`runtime`, `strict_hosts`, `tcp`, `unix`; global block
// only) and of the observability directives (`observability`, `log`, `error_log`,
// `console_log`, `control_plane`; every scope).

#include "core/server_configuration.hpp"
#include "core/validation.hpp"

namespace tarvex::core {

// A wrong argument shape is returned as the error and ends the check of the block; findings that
// do not stop validation (unused sub-directives, malformed control-plane values, log files
// without rotation) are appended to `context`.
ValidationResult validate_global_directives(const ServerConfigurationBlock& block,
                                            ValidationContext& context);

// The shared, stateless validator that runs validate_global_directives.
class GlobalDirectivesValidator final : public ConfigurationValidator {
  public:
    ValidationResult validate(const ServerConfigurationBlock& block,
                              ValidationContext& context) const override {
        return validate_global_directives(block, context);
    }
};

}  // namespace tarvex::core
