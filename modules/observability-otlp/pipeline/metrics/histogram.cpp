/*
 * Adds measurements to one aggregated point. record_point hands the value to take(), which matches
 * instrument, point kind and number kind and updates the sum, gauge or histogram; only after that
 * are the start time and exemplar set. Exponential histograms use the bucket functions of bin.hpp,
 * with one scale for the positive and negative buckets. A refused measurement leaves the point
 * unchanged. Nothing here locks, so calls on the same point must not overlap.
 */
#include "modules/observability-otlp/pipeline/metrics/histogram.hpp"

#include <algorithm>
#include <cmath>

namespace tarvex::otlp::metrics {

namespace obs = observability;

Number Number::of(const obs::MetricValue& value) {
    Number n;
    if (const auto* u = std::get_if<std::uint64_t>(&value)) {
        n.kind = NumberKind::Unsigned;
        n.u = *u;
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
        n.kind = NumberKind::Signed;
        n.i = *i;
    } else {
        n.kind = NumberKind::Float;
        n.f = std::get<double>(value);
    }
    return n;
}

// A null `bounds` selects kDefaultBounds, while an empty vector gives a single bucket. There is
// one bucket more than bounds, for values above the last: the 15 defaults give 16 counts. The
// bounds must be ascending, since record_explicit() does a binary search in them.
PointState PointState::make(PointKind kind, NumberKind number_kind,
                            const std::vector<double>* bounds) {
    PointState p;
    p.kind = kind;
    p.number_kind = number_kind;
    p.value.kind = number_kind;
    if (kind == PointKind::ExplicitHistogram) {
        if (bounds)
            p.bounds = *bounds;
        else
            p.bounds.assign(kDefaultBounds.begin(), kDefaultBounds.end());
        p.bucket_counts.assign(p.bounds.size() + 1, 0);
    }
    return p;
}

namespace {

bool is_sum(const PointState& p) {
    return p.kind == PointKind::MonotonicSum || p.kind == PointKind::Sum;
}

// Upper bounds are inclusive: with the defaults, 5 has one bound below it and counts in bucket 1,
// (0, 5], while 10001 counts in the last, 15.
void record_explicit(PointState& p, double v) {
    ++p.count;
    p.min = std::min(p.min, v);
    p.max = std::max(p.max, v);
    p.sum += v;
    // The number of bounds strictly below v.
    auto it = std::lower_bound(p.bounds.begin(), p.bounds.end(), v);
    ++p.bucket_counts[static_cast<std::size_t>(it - p.bounds.begin())];
}

void record_exponential(PointState& p, double v) {
    if (v != 0) {
        std::int32_t index = bucket_index(v, p.scale);
        BucketSet& set = v > 0 ? p.positive : p.negative;
        // An empty set can start at any index, so only a filled one can force a lower scale.
        if (!set.counts.empty()) {
            int c = scale_reduction(set, index, p.max_size);
            if (c > 0) {
                // Checked before anything changes, so count, sum, min and max leave the value out
                // as well.
                if (p.scale - c < kMinScale)
                    return;  // too wide to keep: taken, not recorded
                p.scale -= c;
                // Both sets are read at p.scale, so both must be merged whichever side the value
                // is on, and the index found at the old scale is stale. With 160 buckets from
                // offset 0, index 160 gives c = 1 and becomes 80.
                downscale_buckets(p.positive, c);
                downscale_buckets(p.negative, c);
                index = bucket_index(v, p.scale);
            }
        }
        increment_bucket(set, index);
    } else {
        ++p.zero_count;
    }
    ++p.count;
    p.min = std::min(p.min, v);
    p.max = std::max(p.max, v);
    p.sum += v;
}

// False means not taken. Integer kinds are not converted into each other: a counter refuses signed
// values, an up-down counter unsigned ones and a histogram signed ones, even when the number
// itself would fit.
bool take(PointState& p, const obs::MetricValue& value, const obs::InstrumentKind& instrument) {
    using Type = obs::InstrumentKind::Type;
    Number m = Number::of(value);
    switch (instrument.type) {
        case Type::Counter:
            if (!is_sum(p))
                return false;
            if (m.kind == NumberKind::Float) {
                if (m.f < 0 || p.number_kind != NumberKind::Float)
                    return false;
                p.value.f += m.f;
                return true;
            }
            if (m.kind == NumberKind::Unsigned) {
                if (p.number_kind != NumberKind::Unsigned)
                    return false;
                std::uint64_t sum = 0;
                // The sum goes to a local first, so an overflow leaves the old total in place.
                if (__builtin_add_overflow(p.value.u, m.u, &sum))
                    return false;
                p.value.u = sum;
                return true;
            }
            return false;
        case Type::UpDownCounter:
            if (!is_sum(p))
                return false;
            if (m.kind == NumberKind::Float) {
                if (p.number_kind != NumberKind::Float)
                    return false;
                p.value.f += m.f;
                return true;
            }
            if (m.kind == NumberKind::Signed) {
                if (p.number_kind != NumberKind::Signed)
                    return false;
                std::int64_t sum = 0;
                if (__builtin_add_overflow(p.value.i, m.i, &sum))
                    return false;
                p.value.i = sum;
                return true;
            }
            return false;
        case Type::Gauge:
            if (p.kind != PointKind::Gauge)
                return false;
            // A gauge keeps the last value and takes over its number kind, whereas a sum holds to
            // the kind it was made with.
            p.number_kind = m.kind;
            p.value = m;
            return true;
        case Type::Histogram: {
            if (p.kind != PointKind::ExplicitHistogram && p.kind != PointKind::ExponentialHistogram)
                return false;
            // Histograms work in doubles, so unsigned values above 2^53 may be rounded.
            double v = 0;
            if (m.kind == NumberKind::Float)
                v = m.f;
            else if (m.kind == NumberKind::Unsigned)
                v = static_cast<double>(m.u);
            else
                return false;
            if (!std::isfinite(v))
                return true;  // taken, but nothing to count
            if (p.kind == PointKind::ExplicitHistogram)
                record_explicit(p, v);
            else
                record_exponential(p, v);
            return true;
        }
    }
    return false;
}

}  // namespace

bool record_point(PointState& point, const obs::MetricValue& value,
                  const obs::InstrumentKind& instrument,
                  const std::optional<obs::TraceContext>& trace_context,
                  std::uint64_t now_unix_nano, bool exemplars) {
    if (!take(point, value, instrument))
        return false;
    // Zero means not yet set: the first measurement taken fixes the start time and later ones keep
    // it.
    if (point.start_time_unix_nano == 0)
        point.start_time_unix_nano = now_unix_nano;
    // Each sampled measurement replaces the exemplar, so the point holds the latest one whose ids
    // parse.
    if (exemplars && trace_context && trace_context->sampled())
        set_exemplar(point, Number::of(value), trace_context->trace_id_view(),
                     trace_context->span_id_view(), now_unix_nano);
    return true;
}

void set_exemplar(PointState& point, const Number& value, std::string_view trace_id,
                  std::string_view span_id, std::uint64_t now_unix_nano) {
    auto trace = parse_trace_id(trace_id);
    auto span = parse_span_id(span_id);
    if (!trace || !span)
        return;
    Exemplar e;
    e.value = value;
    e.trace_id = *trace;
    e.span_id = *span;
    e.time_unix_nano = now_unix_nano;
    point.exemplar = e;
}

}  // namespace tarvex::otlp::metrics
