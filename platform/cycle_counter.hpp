#pragma once

// The processor's cycle counter, for clocks read many times per request: on x86-64 one
// instruction, where the kernel's clock is a call that orders the read against every load
// before it.

#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace tarvex::platform {

// Whether the counter ticks at one rate on every core, whatever their power states, and the
// kernel keeps its own steady clock by it: then the counter, scaled against that clock, tells
// its time. Found out once per process.
bool cycle_counter_is_steady() noexcept;

// The counter now; 0 where there is none. Not ordered against the loads and stores around it,
// so it may be read a few dozen cycles early or late.
inline std::uint64_t read_cycle_counter() noexcept {
#if defined(__x86_64__)
    return __rdtsc();
#else
    return 0;
#endif
}

}  // namespace tarvex::platform
