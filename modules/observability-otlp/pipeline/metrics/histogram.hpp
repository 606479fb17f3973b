#pragma once

// One aggregated metric point and record_point, which adds one measurement to it: sums, gauges,
// explicit-bucket and exponential histograms, with the point's start time and exemplar.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "modules/observability-otlp/otlp_attribute.hpp"
#include "modules/observability-otlp/pipeline/metrics/bin.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::otlp::metrics {

enum class PointKind : std::uint8_t {
    MonotonicSum,
    Sum,
    Gauge,
    ExplicitHistogram,
    ExponentialHistogram
};
enum class NumberKind : std::uint8_t { Float, Signed, Unsigned };

inline constexpr std::array<double, 15> kDefaultBounds{0,   5,   10,   25,   50,   75,   100,  250,
                                                       500, 750, 1000, 2500, 5000, 7500, 10000};

// A number with its kind, 64 bits read by the kind.
struct Number {
    NumberKind kind = NumberKind::Float;
    union {
        double f;
        std::int64_t i;
        std::uint64_t u;
    };
    Number() : u(0) {}
    static Number of(const observability::MetricValue& value);
};

struct Exemplar {
    Number value;
    std::array<std::uint8_t, 16> trace_id{};
    std::array<std::uint8_t, 8> span_id{};
    std::uint64_t time_unix_nano = 0;
};

struct PointState {
    std::string name;
    std::string description;
    std::string unit;
    std::vector<OtlpAttribute> attributes;
    PointKind kind = PointKind::Sum;
    NumberKind number_kind = NumberKind::Float;

    // Sums and gauges.
    Number value;

    // Both histogram kinds.
    std::uint64_t count = 0;
    double sum = 0;
    double min = std::numeric_limits<double>::max();
    double max = std::numeric_limits<double>::lowest();

    // Explicit buckets.
    std::vector<double> bounds;
    std::vector<std::uint64_t> bucket_counts;

    // Exponential buckets.
    int scale = kMaxScale;
    std::uint32_t max_size = kMaxBuckets;
    BucketSet positive;
    BucketSet negative;
    std::uint64_t zero_count = 0;

    std::uint64_t start_time_unix_nano = 0;
    std::optional<Exemplar> exemplar;

    // A new point of the kind, with its zero values.
    static PointState make(PointKind kind, NumberKind number_kind,
                           const std::vector<double>* bounds = nullptr);
};

// Adds one measurement; false when the point does not take it (another kind, a negative
// counter increment, an integer sum that would overflow, a signed histogram value).
bool record_point(PointState& point, const observability::MetricValue& value,
                  const observability::InstrumentKind& instrument,
                  const std::optional<observability::TraceContext>& trace_context,
                  std::uint64_t now_unix_nano, bool exemplars);

// The point's exemplar, from a sampled context's ids in hex; left as it was when they do not
// parse.
void set_exemplar(PointState& point, const Number& value, std::string_view trace_id,
                  std::string_view span_id, std::uint64_t now_unix_nano);

}  // namespace tarvex::otlp::metrics
