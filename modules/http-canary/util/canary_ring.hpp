#pragma once

// The consistent hash ring that places request keys on canary variants. The hash is fixed (no
// seed), so a key lands on the same variant in every process and on every server.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "modules/http-canary/util/canary_config.hpp"

namespace tarvex::http_canary {

std::uint64_t ring_hash(std::string_view bytes) noexcept;

// The points of a variant of weight w: 160 * min(w, 100).
inline constexpr std::uint32_t kPointsPerWeight = 160;
inline constexpr std::uint32_t kMaxRingWeight = 100;

// Immutable once built. Points are kept as two parallel lists, the hashes sorted ascending
// (equal hashes in the order they were made) and each point's variant index beside it: the
// search reads only the hashes, and a point costs twelve bytes instead of sixteen.
struct CanaryRing {
    CanaryConfig config;
    // The request variable the key is read from: "remote.ip", "request.cookie." or
    // "request.header." and the configured name, or the configured variable itself.
    std::string key_variable;
    std::vector<std::uint64_t> hashes;
    std::vector<std::uint32_t> variants;

    std::size_t size() const noexcept { return hashes.size(); }
    bool empty() const noexcept { return hashes.empty(); }
};

// Points "name#0" .. "name#(count-1)" for every variant in order, stably sorted by hash.
CanaryRing build_canary_ring(CanaryConfig config);

// The index of the variant the key lands on: the first point whose hash is at least the key's,
// wrapping around to the first point. The ring must not be empty.
std::size_t pick_variant(const CanaryRing& ring, std::string_view key) noexcept;

}  // namespace tarvex::http_canary
