/*
 * Places values in exponential buckets and keeps a set of counts within a size limit. A caller
 * takes an index from bucket_index, asks scale_reduction how many times the resolution must halve,
 * applies that with downscale_buckets, computes the index again at the new scale and only then
 * calls increment_bucket. A BucketSet is dense: counts[k] belongs to bucket offset + k.
 */
#include "modules/observability-otlp/pipeline/metrics/bin.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tarvex::otlp::metrics {

namespace {

// 2^s / ln 2 for s = 0..20, computed once.
const std::array<double, kMaxScale + 1>& scale_factors() {
    static const std::array<double, kMaxScale + 1> table = [] {
        std::array<double, kMaxScale + 1> t{};
        for (int s = 0; s <= kMaxScale; ++s)
            t[static_cast<std::size_t>(s)] = std::ldexp(1.0, s) / std::log(2.0);
        return t;
    }();
    return table;
}

std::int64_t saturating_difference(std::int64_t high, std::int64_t low) {
    std::int64_t d = high - low;
    return std::min<std::int64_t>(d, std::numeric_limits<std::int32_t>::max());
}

}  // namespace

SplitExponent split_exponent(double v) {
    int adjust = 0;
    // Subnormals are scaled up by 2^64, which is exact, and the 64 comes off the exponent again
    // below.
    if (v < std::numeric_limits<double>::min()) {
        v = std::ldexp(v, 64);
        adjust = 64;
    }
    int e = 0;
    double f = std::frexp(v, &e);
    return {e - adjust, f};
}

std::int32_t bucket_index(double v, int scale) {
    SplitExponent split = split_exponent(std::fabs(v));
    const std::int64_t e = split.exponent;
    const bool power_of_two = split.fraction == 0.5;
    if (scale <= 0) {
        // A power of two is the closed upper end of its bucket, so it goes one lower: 8 is 0.5 *
        // 2^4, giving 4 - 1 - 1 = 2, the bucket (4, 8] at scale 0. The shift rounds down, also for
        // negative indexes.
        std::int64_t i = e - 1 - (power_of_two ? 1 : 0);
        return static_cast<std::int32_t>(i >> -scale);
    }
    // Integers alone decide here, so rounding in the logarithm cannot move a boundary value to the
    // next bucket.
    if (power_of_two)
        return static_cast<std::int32_t>((e - 1) * (std::int64_t{1} << scale) - 1);
    // The logarithm is negative, so truncation rounds it up: 3 at scale 1 is 0.75 * 2^2, t is
    // about -0.83, ti is 0 and the index is 4 + 0 - 1 = 3.
    double t = std::log(split.fraction) * scale_factors()[static_cast<std::size_t>(scale)];
    std::int64_t ti = 0;
    if (!std::isnan(t)) {
        t = std::clamp(t, -2147483648.0, 2147483647.0);
        ti = static_cast<std::int64_t>(std::trunc(t));
    }
    return static_cast<std::int32_t>(e * (std::int64_t{1} << scale) + ti - 1);
}

int scale_reduction(const BucketSet& set, std::int32_t index, std::uint32_t max_size) {
    const std::int64_t last =
        static_cast<std::int64_t>(set.offset) + static_cast<std::int64_t>(set.counts.size()) - 1;
    std::int64_t low = std::min<std::int64_t>(set.offset, index);
    std::int64_t high = std::max<std::int64_t>(last, index);
    int c = 0;
    for (;;) {
        if (saturating_difference(high, low) < static_cast<std::int64_t>(max_size))
            return c;
        // 31 takes even kMaxScale below kMinScale, which record_exponential turns away.
        if (c == 30)
            return 31;
        if ((high >> 1) - (low >> 1) < static_cast<std::int64_t>(max_size))
            return c + 1;
        low >>= 2;
        high >>= 2;
        c += 2;
    }
}

void downscale_buckets(BucketSet& set, int reduction) {
    if (reduction <= 0)
        return;
    const std::size_t n = set.counts.size();
    if (n < 2) {
        set.offset >>= reduction;
        return;
    }
    const std::int64_t m = std::int64_t{1} << reduction;
    const std::int64_t d = ((static_cast<std::int64_t>(set.offset) % m) + m) % m;
    for (std::size_t i = 1; i < n; ++i) {
        const std::int64_t shifted = d + static_cast<std::int64_t>(i);
        const auto target = static_cast<std::size_t>(shifted / m);
        // The first old bucket of a new one overwrites a count already read, the later ones add.
        // Offset -3 with counts 1, 2, 3 and reduction 1 has d = 1 and becomes offset -2 with
        // counts 1, 5.
        if (shifted % m == 0)
            set.counts[target] = set.counts[i];
        else
            set.counts[target] += set.counts[i];
    }
    set.counts.resize(static_cast<std::size_t>((d + static_cast<std::int64_t>(n) - 1) / m + 1));
    set.offset >>= reduction;
}

// The gap up to `index` is filled with zeros without a limit, so the caller must have lowered the
// scale first.
void increment_bucket(BucketSet& set, std::int32_t index) {
    if (set.counts.empty()) {
        set.counts.assign(1, 1);
        set.offset = index;
        return;
    }
    const std::int64_t o = set.offset;
    const std::int64_t last = o + static_cast<std::int64_t>(set.counts.size()) - 1;
    if (index >= o && index <= last) {
        ++set.counts[static_cast<std::size_t>(index - o)];
    } else if (index > last) {
        set.counts.resize(static_cast<std::size_t>(index - o + 1), 0);
        set.counts.back() = 1;
    } else {
        std::vector<std::uint64_t> counts(static_cast<std::size_t>(o - index), 0);
        counts.front() = 1;
        counts.insert(counts.end(), set.counts.begin(), set.counts.end());
        set.counts = std::move(counts);
        set.offset = index;
    }
}

}  // namespace tarvex::otlp::metrics
