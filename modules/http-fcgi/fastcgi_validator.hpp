#pragma once

// Checks fcgi_concurrent_conns (global block), fcgi with its sub-directives, and fcgi_php.

#include "core/validation.hpp"

namespace tarvex::http_fcgi {

class FastCgiValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_fcgi
