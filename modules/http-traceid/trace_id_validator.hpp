#pragma once

// Checks `trace_id_header` and its block: argument kinds and counts, stopping at the first
// fault; names the block does not know are reported as unused without failing.

#include "core/validation.hpp"

namespace tarvex::http_traceid {

class TraceIdHeaderValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_traceid
