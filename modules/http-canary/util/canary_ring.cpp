/*
 * Hashes byte strings to 64 bits and uses that hash twice: to lay each variant's labelled points
 * on a sorted ring, and to find the point a request key falls on. Building does the costly work
 * once, with up to 16000 points per variant to hash and sort; a pick then costs one hash and one
 * binary search. The hash of given bytes must not change, or keys would move to other variants.
 */
#include "modules/http-canary/util/canary_ring.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

namespace tarvex::http_canary {

namespace {

constexpr std::uint64_t kM = 0x5851f42d4c957f2dULL;
constexpr std::uint64_t kC = 0x659748fb7b26a010ULL;
constexpr std::uint64_t kP = 0x4a37fd88c4196caeULL;
constexpr std::uint64_t kK0 = 0x0f210e7666692e69ULL;
constexpr std::uint64_t kK1 = 0xe5a9ec829dcbc151ULL;

// The high and the low half of the full 128-bit product, combined by XOR.
inline std::uint64_t fold(std::uint64_t x, std::uint64_t y) noexcept {
    const unsigned __int128 product = static_cast<unsigned __int128>(x) * y;
    return static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
}

inline std::uint64_t rotl(std::uint64_t x, unsigned r) noexcept {
    r &= 63;
    // A zero count returns early because shifting a 64-bit value by 64 is undefined.
    return r == 0 ? x : (x << r) | (x >> (64 - r));
}

// Assembles the bytes with p[0] lowest, so the result does not depend on the host's byte order or
// on alignment.
inline std::uint64_t read64(const unsigned char* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

inline std::uint64_t read32(const unsigned char* p) noexcept {
    return static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8 |
           static_cast<std::uint64_t>(p[2]) << 16 | static_cast<std::uint64_t>(p[3]) << 24;
}

inline std::uint64_t mix(std::uint64_t s, std::uint64_t a, std::uint64_t b) noexcept {
    return rotl(s ^ fold(a ^ kK0, b ^ kK1), 23);
}

}  // namespace

std::uint64_t ring_hash(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::uint64_t n = bytes.size();
    std::uint64_t s = n * kM + kC;
    if (n <= 8) {
        // An empty input keeps a and b at zero and never reads p, which may be null. For four to
        // eight bytes the two reads may overlap: with n = 5 they cover bytes 0-3 and 1-4.
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        if (n == 1) {
            a = b = p[0];
        } else if (n == 2 || n == 3) {
            a = static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8;
            b = p[n - 1];
        } else if (n >= 4) {
            a = read32(p);
            b = read32(p + n - 4);
        }
        s = mix(s, a, b);
    } else if (n <= 16) {
        s = mix(s, read64(p), read64(p + n - 8));
    } else {
        // The last 16 bytes go in first; the loop then takes whole blocks from the front and stops
        // with 1 to 16 bytes left, which the tail has covered. With n = 33 the tail is bytes 17-32
        // and the loop reads 0-15 and 16-31.
        s = mix(s, read64(p + n - 16), read64(p + n - 8));
        std::uint64_t left = n;
        const unsigned char* r = p;
        while (left > 16) {
            s = rotl((s + kP) ^ fold(read64(r) ^ kK0, read64(r + 8) ^ kK1), 23);
            r += 16;
            left -= 16;
        }
    }
    const std::uint64_t t = fold(s, kP);
    return rotl(t, static_cast<unsigned>(s % 64));
}

CanaryRing build_canary_ring(CanaryConfig config) {
    CanaryRing ring;
    std::size_t total = 0;
    for (const CanaryVariant& variant : config.variants) {
        // Weights 1 and 3 give 160 + 480 = 640 points; a weight of 1000 counts as 100 and gives
        // 16000.
        total += kPointsPerWeight * std::min(variant.weight, kMaxRingWeight);
    }
    std::vector<std::uint64_t> hashes;
    std::vector<std::uint32_t> owners;
    hashes.reserve(total);
    owners.reserve(total);
    std::string label;
    for (std::size_t i = 0; i < config.variants.size(); ++i) {
        const CanaryVariant& variant = config.variants[i];
        const std::uint32_t count = kPointsPerWeight * std::min(variant.weight, kMaxRingWeight);
        label.assign(variant.name).push_back('#');
        const std::size_t stem = label.size();
        for (std::uint32_t j = 0; j < count; ++j) {
            // Cuts the previous number off and keeps the stem, so `blue#0` is followed by
            // `blue#1`.
            label.resize(stem);
            fmt::format_to(std::back_inserter(label), "{}", j);
            hashes.push_back(ring_hash(label));
            owners.push_back(static_cast<std::uint32_t>(i));
        }
    }
    // A stable order of positions: equal hashes keep the order they were made in.
    std::vector<std::uint32_t> order(total);
    std::iota(order.begin(), order.end(), 0u);
    // Two variants with the same name make the same labels and so tie; the earlier one comes
    // first, and the search in pick_variant finds it.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t x, std::uint32_t y) { return hashes[x] < hashes[y]; });
    ring.hashes.reserve(total);
    ring.variants.reserve(total);
    for (std::uint32_t position : order) {
        ring.hashes.push_back(hashes[position]);
        ring.variants.push_back(owners[position]);
    }
    switch (config.affinity.kind) {
        case AffinitySource::Kind::Ip:
            ring.key_variable = "remote.ip";
            break;
        case AffinitySource::Kind::Cookie:
            ring.key_variable = "request.cookie." + config.affinity.name;
            break;
        case AffinitySource::Kind::Header:
            ring.key_variable = "request.header." + config.affinity.name;
            break;
        case AffinitySource::Kind::Hash:
            ring.key_variable = config.affinity.name;
            break;
    }
    // The move comes last because the loops and the switch above still read config.
    ring.config = std::move(config);
    return ring;
}

std::size_t pick_variant(const CanaryRing& ring, std::string_view key) noexcept {
    const std::uint64_t h = ring_hash(key);
    // With hashes 10, 20 and 30, a key hashing to 20 takes point 1, 25 takes point 2, and 31 finds
    // none and wraps to point 0.
    auto found = std::lower_bound(ring.hashes.begin(), ring.hashes.end(), h);
    const std::size_t point =
        found == ring.hashes.end() ? 0 : static_cast<std::size_t>(found - ring.hashes.begin());
    return ring.variants[point];
}

}  // namespace tarvex::http_canary
