#pragma once

// Advisories about TLS choices that weaken a host: shown by `doctor`, never failing validation.

#include "core/server_configuration.hpp"
#include "core/validation.hpp"

namespace tarvex::tls {

// Appends "Best practice violation" findings for a `tls` block that passed validation.
void check_tls_best_practices(const core::ServerConfigurationBlock& block,
                              core::ValidationContext& context);

}  // namespace tarvex::tls
