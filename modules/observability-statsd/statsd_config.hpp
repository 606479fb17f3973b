#pragma once

// The settings of one `observability` block whose provider is "statsd", and its validator.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/server_configuration.hpp"
#include "core/validation.hpp"
#include "types/observability/baggage.hpp"

namespace tarvex::statsd {

struct StatsdExporterConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8125;
    std::optional<std::string> prefix;  // never empty
    bool datadog = false;
    std::vector<observability::BaggagePromotionRule> baggage_rules;
};

// Never fails: what it cannot use keeps its default.
StatsdExporterConfig read_statsd_config(const core::ServerConfigurationBlock& block);

class StatsdProviderValidator final : public core::ProviderValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::statsd
