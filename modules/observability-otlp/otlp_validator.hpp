#pragma once

// Checks one `otlp` observability block: its signals, their sub-directives, the exporter-wide
// options and the baggage keys, with the log format's own checks for `format`.

#include "core/validation.hpp"

namespace tarvex::otlp {

class OtlpProviderValidator final : public core::ProviderValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::otlp
