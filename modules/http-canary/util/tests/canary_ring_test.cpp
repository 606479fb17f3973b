#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "modules/http-canary/util/canary_ring.hpp"

namespace tarvex::http_canary {
namespace {

CanaryConfig config(std::vector<CanaryVariant> variants) {
    CanaryConfig out;
    out.name = "c";
    out.variants = std::move(variants);
    return out;
}

// From the independent Python copy of the hash (tests/integration/canary_ring.py); the cases
// cover every length class: empty, one byte, two and three, four to eight, nine to sixteen,
// and the loop over longer inputs.
TEST(RingHash, MatchesTheGoldenValues) {
    const std::pair<std::string, std::uint64_t> golden[] = {
        {"", 0x531300bee4e5eb6bULL},
        {"a", 0x323b8cc102b03d62ULL},
        {"ab", 0xc15b1c3587a90bedULL},
        {"abc", 0x6c852f97d5d4eac4ULL},
        {"abcd", 0x33c5877248dc9fd7ULL},
        {"abcdefgh", 0x60d0c68bb8729604ULL},
        {"abcdefghi", 0xc8511ee688dcfe76ULL},
        {"0123456789abcdef", 0x226d4216e318593eULL},
        {"0123456789abcdefg", 0x3c2b35625b126571ULL},
        {std::string(33, 'x'), 0x84fd0ea8fb142022ULL},
        {"127.0.0.1", 0xbec8c8ce5336f02cULL},
        {"blue#0", 0x022089f6ee8fbe26ULL},
    };
    for (const auto& [text, hash] : golden) {
        EXPECT_EQ(ring_hash(text), hash) << '"' << text << '"';
    }
}

TEST(CanaryRing, PointsFollowTheCappedWeights) {
    CanaryRing ring = build_canary_ring(config({{"a", 1}, {"b", 3}}));
    EXPECT_EQ(ring.size(), 640u);
    EXPECT_EQ(std::count(ring.variants.begin(), ring.variants.end(), 0u), 160);
    EXPECT_TRUE(std::is_sorted(ring.hashes.begin(), ring.hashes.end()));

    CanaryRing capped = build_canary_ring(config({{"x", 100}, {"y", 1000}}));
    EXPECT_EQ(capped.size(), 32000u);
    EXPECT_EQ(std::count(capped.variants.begin(), capped.variants.end(), 1u), 16000);
    EXPECT_TRUE(build_canary_ring(config({})).empty());
}

TEST(CanaryRing, PicksTheFirstPointAtOrAboveTheKeyAndWrapsAround) {
    CanaryRing ring = build_canary_ring(config({{"a", 1}, {"b", 1}}));
    // Every point's own label hashes onto that point.
    for (std::uint32_t j : {0u, 7u, 159u}) {
        const std::string label = "b#" + std::to_string(j);
        EXPECT_EQ(ring.config.variants[pick_variant(ring, label)].name, "b");
    }
    // A key above the last point lands on the first one.
    const std::uint64_t top = ring.hashes.back();
    for (int i = 0; i < 200000; ++i) {
        const std::string key = "k" + std::to_string(i);
        if (ring_hash(key) > top) {
            EXPECT_EQ(pick_variant(ring, key), ring.variants.front());
            return;
        }
    }
    GTEST_SKIP() << "no key above the last point";
}

TEST(CanaryRing, EqualWeightsShareKeysEvenly) {
    CanaryRing ring = build_canary_ring(config({{"x", 100}, {"y", 1000}}));
    int y = 0;
    for (int i = 0; i < 20000; ++i) {
        y += pick_variant(ring, "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    EXPECT_NEAR(y / 20000.0, 0.5, 0.05);
}

}  // namespace
}  // namespace tarvex::http_canary
