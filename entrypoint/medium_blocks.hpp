#pragma once

// Size classes of the per-thread shelf of medium blocks (medium_blocks.cpp). The classes are
// four per power of two from 1280 to 8192 bytes, the same steps the allocator's own size
// bins take there, so that a block handed out for a class has exactly that class's usable size.

#include <bit>
#include <cstddef>

namespace tarvex::medium_blocks {

inline constexpr std::size_t smallest_request = 1025;
inline constexpr std::size_t largest_request = 8192;
inline constexpr std::size_t smallest_block = 1280;
inline constexpr unsigned class_count = 12;

// The smallest class whose size holds `size`; for smallest_request <= size <= largest_request.
constexpr unsigned class_of(std::size_t size) noexcept {
    const std::size_t m = size - 1;
    const unsigned b = static_cast<unsigned>(std::bit_width(m)) - 1;
    return (b - 10) * 4 + static_cast<unsigned>((m >> (b - 2)) & 3);
}

constexpr std::size_t size_of_class(unsigned c) noexcept {
    const unsigned b = c / 4 + 10;
    return static_cast<std::size_t>(5 + c % 4) << (b - 2);
}

// The largest class whose size fits in a block of `usable` bytes; for usable >= smallest_block.
// A block may serve any class up to this one, never a larger one.
constexpr unsigned class_within(std::size_t usable) noexcept {
    if (usable >= largest_request) {
        return class_count - 1;
    }
    const unsigned b = static_cast<unsigned>(std::bit_width(usable)) - 1;
    const unsigned q = static_cast<unsigned>((usable >> (b - 2)) & 3);
    // (4 + q) << (b - 2) is the largest class size not above `usable`.
    return q == 0 ? (b - 11) * 4 + 3 : (b - 10) * 4 + q - 1;
}

}  // namespace tarvex::medium_blocks
