/*
 * Declares the validator for the `admin` directive and the text of the warning it gives for an
 * unprotected listen address.
 */
#pragma once

#include "core/validation.hpp"

namespace tarvex::admin_api {

// Checks the global block's `admin` directives and their subdirectives.
class AdminApiValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

// Added as a diagnostic and not returned as an error, so a configuration that earns it still
// passes.
inline constexpr std::string_view kUnprotectedListenWarning =
    "`admin.listen` is not bound to a loopback address and no `auth_token` is configured; the "
    "admin API is unauthenticated and should only be reachable through a trusted local or "
    "protected management path";

}  // namespace tarvex::admin_api
