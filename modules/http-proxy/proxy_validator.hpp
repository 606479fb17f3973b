#pragma once

// The validator of the reverse proxy's directives: `proxy_concurrent_conns`, every `proxy`
// entry and its block down to `circuit_breaker`, `retry_budget`, `upstream`, `srv` and
// `active_check`. Hard faults end the validation; unknown sub-directives and advisories
// (request headers in upstream URLs, switched-off verification) are reported and let it go on.

#include "core/validation.hpp"

namespace tarvex::http_proxy {

class ProxyConfigurationValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_proxy
