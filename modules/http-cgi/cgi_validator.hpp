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

// The back-end address a FastCGI or SCGI directive uses (its text argument, else the first
// `backend` of its block), when written as plain text: one that no request could connect to is
// refused here rather than failing every request. `protocol` names it in the text ("FastCGI").
core::ValidationResult check_backend_address(std::string_view directive, std::string_view protocol,
                                             const core::ServerConfigurationDirectiveEntry& entry);

}  // namespace tarvex::http_cgi
