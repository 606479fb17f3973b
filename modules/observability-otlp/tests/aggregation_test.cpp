// Point aggregation and exponential-histogram binning.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "modules/observability-otlp/pipeline/metrics/bin.hpp"
#include "modules/observability-otlp/pipeline/metrics/histogram.hpp"

namespace tarvex::otlp::metrics {
namespace {

namespace obs = observability;

PointState exponential() {
    return PointState::make(PointKind::ExponentialHistogram, NumberKind::Float);
}

// The fixed 1000 is the time of the measurement, so the gauge test below can expect it as a start
// time. The result tells whether the point took the value: true if it did, false if it refused it.
bool record(PointState& p, obs::MetricValue v, obs::InstrumentKind kind,
            std::optional<obs::TraceContext> ctx = std::nullopt, bool exemplars = false) {
    return record_point(p, v, kind, ctx, 1000, exemplars);
}

// A bucket holds its upper bound but not its lower one, so 1.0, exactly 2^0, lies in bucket -1 at
// scale 20. A million is about 2^19.93: at scale 3 its index is 159, which with bucket -1 needs
// 161 counters, one over the limit of 160. At scale 2 the index is 79, and 81 counters are enough.
TEST(ExponentialHistogram, OneThenAMillionEndsAtScaleTwo) {
    PointState p = exponential();
    ASSERT_TRUE(record(p, 1.0, obs::InstrumentKind::histogram()));
    EXPECT_EQ(p.scale, 20);
    EXPECT_EQ(p.positive.offset, -1);
    ASSERT_EQ(p.positive.counts.size(), 1u);
    ASSERT_TRUE(record(p, 1000000.0, obs::InstrumentKind::histogram()));
    EXPECT_EQ(p.scale, 2);
    EXPECT_EQ(p.positive.offset, -1);
    ASSERT_EQ(p.positive.counts.size(), 81u);
    EXPECT_EQ(p.positive.counts.front(), 1u);
    EXPECT_EQ(p.positive.counts[80], 1u);  // bucket 79
    for (std::size_t i = 1; i < 80; ++i)
        EXPECT_EQ(p.positive.counts[i], 0u) << i;
    EXPECT_EQ(p.count, 2u);
    EXPECT_EQ(p.sum, 1000001.0);
    EXPECT_EQ(p.min, 1.0);
    EXPECT_EQ(p.max, 1000000.0);
}

// The index is ceil(log2(|v|) * 2^scale) - 1. So 4.5 at scale 0 gives ceil(2.17) - 1 = 2, 8.0 at
// scale -1 gives ceil(1.5) - 1 = 1, and -3.0 gives the index of 3.0, as the sign plays no part in
// it.
TEST(ExponentialHistogram, IndexTable) {
    struct Case {
        double v;
        int scale;
        std::int32_t index;
    } cases[] = {
        {1.0, 20, -1},
        {2.0, 0, 0},
        {1.0, 0, -1},
        {3.0, 0, 1},
        {4.0, 0, 1},
        {4.5, 0, 2},
        {1.5, 1, 1},
        {0.5, 0, -2},
        {8.0, -1, 1},
        {1e6, 2, 79},
        {-3.0, 0, 1},
        {1024.0, -10, 0},
        {std::numeric_limits<double>::denorm_min(), 0, -1075},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bucket_index(c.v, c.scale), c.index) << c.v << " at scale " << c.scale;
}

TEST(ExponentialHistogram, ZeroAndNegativeValues) {
    PointState p = exponential();
    record(p, 0.0, obs::InstrumentKind::histogram());
    record(p, -0.0, obs::InstrumentKind::histogram());
    record(p, -4.0, obs::InstrumentKind::histogram());
    // Zero has no logarithm and so no bucket: both of its signs go to a counter of their own,
    // which still adds to the point's count.
    EXPECT_EQ(p.zero_count, 2u);
    EXPECT_EQ(p.count, 3u);
    EXPECT_TRUE(p.positive.counts.empty());
    ASSERT_EQ(p.negative.counts.size(), 1u);
    EXPECT_EQ(p.negative.offset, bucket_index(4.0, 20));
}

TEST(ExponentialHistogram, TooWideForTheSmallestScaleIsTakenButNotRecorded) {
    PointState p = exponential();
    record(p, std::numeric_limits<double>::denorm_min(), obs::InstrumentKind::histogram());
    ASSERT_TRUE(record(p, std::numeric_limits<double>::max(), obs::InstrumentKind::histogram()));
    // Both fit at scale -10 only by a little: 2^-1074 .. 2^1024 span 2098 binary orders, which
    // at scale -10 is 3 buckets; the point keeps a valid scale and both values.
    EXPECT_GE(p.scale, kMinScale);
    EXPECT_EQ(p.count, 2u);
}

TEST(ExponentialHistogram, NanIsTakenAndCountsNothing) {
    PointState p = exponential();
    EXPECT_TRUE(record(p, std::nan(""), obs::InstrumentKind::histogram()));
    EXPECT_EQ(p.count, 0u);
    // These are the starting values of an empty point, the largest and the lowest double, so a NaN
    // leaves no mark on the range either.
    EXPECT_EQ(p.min, std::numeric_limits<double>::max());
    EXPECT_EQ(p.max, std::numeric_limits<double>::lowest());
}

// Bucket i moves to floor(i / 2^c), and counters that meet are added. With offset -3 and c = 2,
// buckets -3, -2 and -1 all go to -1 and bucket 0 stays, so 1, 2, 3, 4 become 6 and 4. Rounding
// towards zero would put the lone bucket -7 at -1 instead of -2.
TEST(BucketSets, DownscaleMergesNeighbours) {
    struct Case {
        BucketSet before;
        int c;
        BucketSet after;
    } cases[] = {
        {{{1, 2, 3, 4}, 0}, 1, {{3, 7}, 0}},          {{{1, 2, 3, 4}, 1}, 1, {{1, 5, 4}, 0}},
        {{{1, 2, 3, 4}, -3}, 2, {{6, 4}, -1}},        {{{5}, -7}, 2, {{5}, -2}},
        {{{1, 1, 1, 1, 1, 1, 1, 1}, 0}, 3, {{8}, 0}},
    };
    for (auto& c : cases) {
        BucketSet set = c.before;
        downscale_buckets(set, c.c);
        EXPECT_EQ(set, c.after) << "offset " << c.before.offset << " by " << c.c;
    }
}

// The first index sets the offset of an empty set. Going up to 8 appends zeros after bucket 5;
// going down to 3 puts two counters in front and moves the offset, so the older counts keep their
// bucket numbers.
TEST(BucketSets, IncrementExtendsBothWays) {
    BucketSet set;
    increment_bucket(set, 5);
    EXPECT_EQ(set, (BucketSet{{1}, 5}));
    increment_bucket(set, 5);
    increment_bucket(set, 8);
    EXPECT_EQ(set, (BucketSet{{2, 0, 0, 1}, 5}));
    increment_bucket(set, 3);
    EXPECT_EQ(set, (BucketSet{{1, 0, 2, 0, 0, 1}, 3}));
}

// From bucket -1 up to 158 is 160 counters, the most a set may span; 159 makes one too many and
// needs a halving. A million at scale 20 needs 18 of them, since after 17 its index is still 159.
TEST(BucketSets, ReductionTable) {
    BucketSet set{{1}, -1};
    EXPECT_EQ(scale_reduction(set, 158), 0);
    EXPECT_EQ(scale_reduction(set, 159), 1);
    EXPECT_EQ(scale_reduction(set, bucket_index(1e6, 20)), 18);
}

// The index of the optimised formulas against log2 in long double, away from bucket edges
// (where a double logarithm may land on either side).
TEST(ExponentialHistogram, IndexMatchesLongDoubleReference) {
    std::mt19937_64 random(12345);
    std::uniform_real_distribution<double> exponent(-300, 300);
    std::uniform_int_distribution<int> scales(kMinScale, kMaxScale);
    int checked = 0;
    for (int n = 0; n < 200000; ++n) {
        // Drawing the exponent rather than the value spreads the samples evenly over 600 powers of
        // two, very small numbers as well as large ones.
        const double v = std::pow(2.0, exponent(random));
        const int scale = scales(random);
        const long double position =
            std::log2(static_cast<long double>(v)) * std::ldexp(1.0L, scale);
        const long double nearest = std::round(position);
        if (std::fabs(position - nearest) < 1e-6L)
            continue;
        // The ceiling less one puts a value that lies on an upper bound into the bucket below it,
        // the rule that the index formula has to keep.
        const auto reference = static_cast<std::int64_t>(std::ceil(position)) - 1;
        ASSERT_EQ(bucket_index(v, scale), reference) << v << " at scale " << scale;
        ++checked;
    }
    // Guards against a run that passes because the edge filter skipped nearly everything: over 95
    // percent of the samples must have been compared.
    EXPECT_GT(checked, 190000);
    // Exact powers of two lie on an upper bound at every scale.
    for (int scale = kMinScale; scale <= kMaxScale; ++scale) {
        for (int e = -1000; e <= 1000; e += 7) {
            const std::int64_t upper =
                scale >= 0 ? std::int64_t{e} << scale : std::int64_t{e} >> -scale;
            // Below scale 0 a bucket spans several powers of two, so only an exponent that
            // 2^-scale divides is an edge. At scale -3, e = 8 is the bound 1 and belongs to bucket
            // 0, while e = 15 falls inside a bucket and is left out.
            const bool exact = scale >= 0 || (e % (1 << -scale)) == 0;
            if (exact) {
                ASSERT_EQ(bucket_index(std::ldexp(1.0, e), scale), upper - 1) << e << " " << scale;
            }
        }
    }
}

TEST(ExplicitHistogram, DefaultBoundsPlaceValues) {
    PointState p = PointState::make(PointKind::ExplicitHistogram, NumberKind::Float);
    ASSERT_EQ(p.bucket_counts.size(), 16u);
    // Sixteen counters stand for fifteen upper bounds and one overflow bucket. Bounds belong to
    // the bucket they close: 0 and everything below go to 0, 5 to 1, 5.5 to 2, 10000 to 14, and
    // 10001 lies past the last bound.
    struct Case {
        double v;
        std::size_t bucket;
    } cases[] = {{5, 1}, {0, 0}, {-3, 0}, {10000, 14}, {10001, 15}, {5.5, 2}};
    for (const auto& c : cases) {
        PointState q = PointState::make(PointKind::ExplicitHistogram, NumberKind::Float);
        ASSERT_TRUE(record(q, c.v, obs::InstrumentKind::histogram()));
        EXPECT_EQ(q.bucket_counts[c.bucket], 1u) << c.v;
    }
    record(p, std::uint64_t{7}, obs::InstrumentKind::histogram());
    // An unsigned integer is converted for a float point, but a signed one is refused, and the
    // refusal leaves count and sum as they were.
    EXPECT_FALSE(record(p, std::int64_t{7}, obs::InstrumentKind::histogram()));
    EXPECT_EQ(p.count, 1u);
    EXPECT_EQ(p.sum, 7.0);
}

TEST(Sums, WhatEachKindTakes) {
    PointState counter = PointState::make(PointKind::MonotonicSum, NumberKind::Float);
    EXPECT_TRUE(record(counter, 1.5, obs::InstrumentKind::counter()));
    EXPECT_FALSE(record(counter, -1.0, obs::InstrumentKind::counter()));
    EXPECT_EQ(counter.value.f, 1.5);
    // A NaN is not refused as a negative value is; once added, it makes the sum NaN for good.
    EXPECT_TRUE(record(counter, std::nan(""), obs::InstrumentKind::counter()));
    EXPECT_TRUE(std::isnan(counter.value.f));

    PointState unsigned_counter = PointState::make(PointKind::MonotonicSum, NumberKind::Unsigned);
    EXPECT_TRUE(record(unsigned_counter, std::numeric_limits<std::uint64_t>::max(),
                       obs::InstrumentKind::counter()));
    // One more would wrap round to zero, so the measurement is refused and the sum stays at its
    // maximum.
    EXPECT_FALSE(record(unsigned_counter, std::uint64_t{1}, obs::InstrumentKind::counter()));
    EXPECT_EQ(unsigned_counter.value.u, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(record(unsigned_counter, std::int64_t{1}, obs::InstrumentKind::counter()));

    PointState updown = PointState::make(PointKind::Sum, NumberKind::Signed);
    EXPECT_TRUE(record(updown, std::int64_t{-5}, obs::InstrumentKind::up_down_counter()));
    EXPECT_FALSE(record(updown, std::uint64_t{1}, obs::InstrumentKind::up_down_counter()));
    // Added to -5 this gives exactly the smallest signed value, which is still allowed; the -1
    // after the next line would overflow and is refused.
    EXPECT_TRUE(record(updown, std::numeric_limits<std::int64_t>::min() + 5,
                       obs::InstrumentKind::up_down_counter()));
    EXPECT_FALSE(record(updown, std::int64_t{-1}, obs::InstrumentKind::up_down_counter()));

    PointState gauge = PointState::make(PointKind::Gauge, NumberKind::Float);
    EXPECT_TRUE(record(gauge, 2.5, obs::InstrumentKind::gauge()));
    // A gauge keeps the last value and takes on its number kind with it, so a float point becomes
    // a signed one here. A sum refuses such a change.
    EXPECT_TRUE(record(gauge, std::int64_t{-4}, obs::InstrumentKind::gauge()));
    EXPECT_EQ(gauge.number_kind, NumberKind::Signed);
    EXPECT_EQ(gauge.value.i, -4);
    EXPECT_FALSE(record(gauge, 1.0, obs::InstrumentKind::counter()));
    EXPECT_EQ(gauge.start_time_unix_nano, 1000u);
}

// The ids are hexadecimal text, so a fill of 'a' is read as bytes of 0xaa, and a fill of '0' makes
// the all-zero id that is not valid.
obs::TraceContext context(std::uint8_t flags, char fill = 'a') {
    obs::TraceContext c;
    c.trace_id.fill(fill);
    c.span_id.fill('b');
    c.flags = flags;
    return c;
}

TEST(Exemplars, SampledMeasurementsReplaceTheExemplar) {
    PointState p = PointState::make(PointKind::MonotonicSum, NumberKind::Unsigned);
    record(p, std::uint64_t{1}, obs::InstrumentKind::counter(), context(1, 'a'), true);
    ASSERT_TRUE(p.exemplar);
    EXPECT_EQ(p.exemplar->trace_id[0], 0xaa);
    record(p, std::uint64_t{1}, obs::InstrumentKind::counter(), context(0, 'c'), true);
    EXPECT_EQ(p.exemplar->trace_id[0], 0xaa);  // not sampled: kept
    record(p, std::uint64_t{1}, obs::InstrumentKind::counter(), context(1, '0'), true);
    EXPECT_EQ(p.exemplar->trace_id[0], 0xaa);  // all-zero trace id: kept
    record(p, std::uint64_t{3}, obs::InstrumentKind::counter(), context(1, 'd'), true);
    EXPECT_EQ(p.exemplar->trace_id[0], 0xdd);
    // The exemplar carries the single measurement of 3, not the running sum, which is 6 by now.
    EXPECT_EQ(p.exemplar->value.u, 3u);

    PointState off = PointState::make(PointKind::MonotonicSum, NumberKind::Unsigned);
    record(off, std::uint64_t{1}, obs::InstrumentKind::counter(), context(1), false);
    EXPECT_FALSE(off.exemplar);
}

}  // namespace
}  // namespace tarvex::otlp::metrics
