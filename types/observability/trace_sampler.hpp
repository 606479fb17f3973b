#pragma once

// Which span starts reach the exporters, as configured by `trace_sampling`. Only span starts
// are sampled; span ends and every other event always pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server_configuration.hpp"
#include "core/validation.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::observability {

enum class TraceSamplingMode : std::uint8_t {
    AlwaysOn,
    AlwaysOff,
    ParentBasedAlwaysOn,
    TraceIdRatio,
    ParentBasedTraceIdRatio,
    AttributeBased,
};

// The directive text of a mode ("always_on", "traceidratio" ...), and back.
std::string_view trace_sampling_mode_name(TraceSamplingMode mode);
std::optional<TraceSamplingMode> parse_trace_sampling_mode(std::string_view text);

enum class SamplingMatchType : std::uint8_t { Exact, Prefix, Exists };
enum class SamplingAction : std::uint8_t { Sample, Drop };

struct SamplingRule {
    SamplingMatchType match_type = SamplingMatchType::Exists;
    std::string attribute;
    std::optional<std::string> value;  // absent for Exists

    bool operator==(const SamplingRule&) const = default;
};

struct TraceSampler {
    TraceSamplingMode mode = TraceSamplingMode::ParentBasedAlwaysOn;
    double ratio = 1.0;                                    // the two ratio modes
    std::vector<SamplingRule> rules;                       // AttributeBased
    SamplingAction default_action = SamplingAction::Drop;  // AttributeBased

    bool operator==(const TraceSampler&) const = default;
};

// Reads one `trace_sampling` entry. Never fails: what it cannot use falls back to the default
// (parentbased_always_on, ratio 1.0, default action drop, the rule left out).
TraceSampler build_trace_sampler(const core::ServerConfigurationDirectiveEntry& entry);

// Checks one `trace_sampling` entry. The first problem is the error; a missing `default_action`
// of `attribute_based` is only advice, added to the context.
core::ValidationResult validate_trace_sampling(const core::ServerConfigurationDirectiveEntry& entry,
                                               core::ValidationContext& context);

// True to keep the span.
bool should_sample(const TraceSampler& sampler, const SpanStartEvent& span);

// The number in [0, 1) that the ratio modes compare with: the upper 53 bits of the XXH3 hash
// (seed 0) of the trace id's characters. Every span of one trace gets the same number.
double trace_id_sampling_fraction(std::string_view trace_id);

}  // namespace tarvex::observability
