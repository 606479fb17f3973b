#pragma once

// Checks the static-file directives of a block: argument shapes first, in a fixed order, then
// the values that become header fields, then the advice about directory listings.

#include <optional>
#include <string_view>

#include "core/validation.hpp"

namespace tarvex::http_static {

class StaticFileValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

// A value a response may carry: no control byte other than tab. The error names the label
// and the header.
core::ValidationResult check_header_value(std::string_view label, std::string_view value,
                                          std::optional<core::ServerConfigurationSpan> span,
                                          std::string_view header_name);

}  // namespace tarvex::http_static
