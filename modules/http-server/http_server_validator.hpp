#pragma once
// Checks of the directives the HTTP server reads, on the global block and on every HTTP scope
// (host blocks and the blocks nested under `if`, `if_not`, `location` and `handle_error`).

#include <optional>

#include "core/server_configuration.hpp"
#include "core/validation.hpp"

namespace tarvex::http_server {

class HttpServerValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

// Absent when `protocol_proxy` is missing; true for a bare entry or any non-Boolean argument.
std::optional<bool> protocol_proxy_setting(const core::ServerConfigurationBlock& http_block);

// The range checks of h2_initial_window_size and h2_max_frame_size.
core::ValidationResult check_http2_size_ranges(const core::ServerConfigurationBlock& http_block);

}  // namespace tarvex::http_server
