#pragma once

// The ACME directives of a `tls` block, after the shared TLS checks.

#include "core/validation.hpp"

namespace tarvex::tls_acme {

core::ValidationResult validate_acme_directives(const core::ServerConfigurationBlock& block,
                                                core::ValidationContext& context);

}  // namespace tarvex::tls_acme
