#pragma once

// Exponential-histogram binning: the bucket index of a value at a scale, and the merging of
// buckets when the scale goes down.

#include <cstdint>
#include <vector>

namespace tarvex::otlp::metrics {

inline constexpr int kMaxScale = 20;
inline constexpr int kMinScale = -10;
inline constexpr std::uint32_t kMaxBuckets = 160;

struct BucketSet {
    std::vector<std::uint64_t> counts;
    std::int32_t offset = 0;
    bool operator==(const BucketSet&) const = default;
};

struct SplitExponent {
    int exponent = 0;
    double fraction = 0;  // in [0.5, 1)
};

// v = fraction * 2^exponent for a positive finite v.
SplitExponent split_exponent(double v);

// The bucket of |v| (positive, finite) at `scale`: bucket i holds base^i < v <= base^(i+1),
// base = 2^(2^-scale).
std::int32_t bucket_index(double v, int scale);

// How far the scale must go down so that `index` fits beside the set's buckets.
int scale_reduction(const BucketSet& set, std::int32_t index, std::uint32_t max_size = kMaxBuckets);

void downscale_buckets(BucketSet& set, int reduction);
void increment_bucket(BucketSet& set, std::int32_t index);

}  // namespace tarvex::otlp::metrics
