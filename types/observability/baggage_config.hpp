#pragma once

// The `baggage` block of the metrics exporters: which W3C baggage members become labels or
// tags, read into promotion rules and validated with one set of messages for every exporter.

#include <vector>

#include "core/server_configuration.hpp"
#include "core/validation.hpp"
#include "types/observability/baggage.hpp"

namespace tarvex::observability {

// The rules of the first `baggage` entry, for the metrics signal. Never fails.
std::vector<BaggagePromotionRule> read_metric_baggage_rules(
    const core::ServerConfigurationBlock& block);

// Claims `baggage` and checks every `baggage` entry's keys; returns the error of a faulty
// `attribute`, adds the other findings to the context.
core::ValidationResult validate_baggage_block(const core::ServerConfigurationBlock& block,
                                              core::ValidationContext& context);

// The first argument of the directive's first entry, if any.
const core::ServerConfigurationValue* first_argument(const core::ServerConfigurationBlock& block,
                                                     std::string_view name);

// A diagnostic carrying the context's scope label.
void add_diagnostic(core::ValidationContext& context, core::DiagnosticKind kind,
                    std::string message, const std::optional<core::ServerConfigurationSpan>& span);

}  // namespace tarvex::observability
