#pragma once

// Advice on an ACME `tls` block that passed the structural checks: switches that weaken
// verification, on-demand issuance without approval, a missing contact, and names a public
// authority cannot validate. Never fails.

#include "core/server_configuration.hpp"
#include "core/validation.hpp"

namespace tarvex::tls_acme {

void check_acme_best_practices(const core::ServerConfigurationBlock& block,
                               core::ValidationContext& context);

bool has_nonblank_value(const core::ServerConfigurationBlock& block, std::string_view name);

// True when the last label (trailing dots dropped, ASCII lower-cased) is no known top-level
// domain.
bool is_unlikely_public_domain(std::string_view host);

// The host of a scope label of the form "<protocol> port <port> host <name> ...".
std::optional<std::string> host_of_scope_label(std::string_view label);

}  // namespace tarvex::tls_acme
