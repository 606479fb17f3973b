#pragma once

// StatsD and DogStatsD lines.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "modules/observability-statsd/statsd_config.hpp"
#include "types/observability/baggage.hpp"
#include "types/observability/control_plane.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::statsd {

inline constexpr std::size_t kMaxDatagram = 1432;

// Trimmed; characters below U+0020, from U+007F to U+009F, and "#", "," and ":" become "?".
std::string sanitize_tag_value(std::string_view value);

// The line of one metric into `out` (cleared first); false when the value cannot be written
// (NaN or infinite) or is an up-down counter's change of zero, and nothing is to be sent.
bool build_statsd_line(std::string& out, const observability::MetricEvent& metric,
                       const StatsdExporterConfig& config,
                       const observability::SharedControlPlaneMetadata& control_plane,
                       observability::BaggageValueTracker& tally);

}  // namespace tarvex::statsd
