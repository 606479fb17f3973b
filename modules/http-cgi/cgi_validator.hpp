#pragma once

// Checks the shape of `cgi` and of its extension, interpreter and environment sub-directives.

#include "core/validation.hpp"

namespace tarvex::http_cgi {

class CgiValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

// The check of one gateway `environment` entry, shared by the three gateways.
core::ValidationResult check_environment_entry(
    std::string_view directive, const core::ServerConfigurationDirectiveEntry& entry);

}  // namespace tarvex::http_cgi
