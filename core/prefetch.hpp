#pragma once

// Asking for memory ahead of its use, when it was written on another core or long ago: hints
// only, which never fault and change nothing the program computes.

#include <cstddef>

namespace tarvex::core {

inline constexpr std::size_t kCacheLine = 64;

// Asks for every cache line of [from, from + bytes), to be read.
inline void prefetch_for_reading(const void* from, std::size_t bytes) noexcept {
    const char* at = static_cast<const char*>(from);
    for (std::size_t offset = 0; offset < bytes; offset += kCacheLine)
        __builtin_prefetch(at + offset);
}

// Asks for every cache line of [from, from + bytes), to be written.
inline void prefetch_for_writing(const void* from, std::size_t bytes) noexcept {
    const char* at = static_cast<const char*>(from);
    for (std::size_t offset = 0; offset < bytes; offset += kCacheLine)
        __builtin_prefetch(at + offset, 1);
}

}  // namespace tarvex::core
