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

// Asks for the cache line at `at`, to be written: in this core's cache and held by it alone, so
// that the store finds it there and need not first take it from the core that read it last.
inline void prefetch_line_for_writing(const void* at) noexcept {
#if defined(__x86_64__)
    // The compiler turns a write hint into a read prefetch unless the target names this
    // instruction, and a line fetched to be read still has to be taken from its other holders
    // at the store. Processors without it run it as a no-op.
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(at)));
#else
    __builtin_prefetch(at, 1);
#endif
}

// Asks for every cache line of [from, from + bytes), to be written.
inline void prefetch_for_writing(const void* from, std::size_t bytes) noexcept {
    const char* at = static_cast<const char*>(from);
    for (std::size_t offset = 0; offset < bytes; offset += kCacheLine)
        prefetch_line_for_writing(at + offset);
}

enum class PrefetchFor { Reading, Writing };

// For a walk that keeps asking for the bytes ahead of it: asks for the lines of
// [base + asked, base + wanted) not asked for yet, and gives the new `asked`, so that each line
// is asked for once however short the walk's steps.
template <PrefetchFor use>
inline std::size_t prefetch_ahead(const void* base, std::size_t asked,
                                  std::size_t wanted) noexcept {
    if (wanted <= asked)
        return asked;
    const char* from = static_cast<const char*>(base) + asked;
    if constexpr (use == PrefetchFor::Writing)
        prefetch_for_writing(from, wanted - asked);
    else
        prefetch_for_reading(from, wanted - asked);
    return asked + (wanted - asked + kCacheLine - 1) / kCacheLine * kCacheLine;
}

}  // namespace tarvex::core
