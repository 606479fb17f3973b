#include "platform/cycle_counter.hpp"

#include <fstream>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tarvex::platform {

namespace {

bool counter_is_invariant() noexcept {
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0x80000000U, nullptr) < 0x80000007U)
        return false;
    __cpuid(0x80000007U, eax, ebx, ecx, edx);
    return (edx & (1U << 8)) != 0;  // the invariant time-stamp counter
#else
    return false;
#endif
}

// The kernel stops using the counter for its clock when it finds the cores' counters apart or
// unsteady, so its choice says more than the processor's flag alone.
bool kernel_clock_uses_counter() {
    std::ifstream in("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    std::string source;
    return static_cast<bool>(in >> source) && source == "tsc";
}

}  // namespace

bool cycle_counter_is_steady() noexcept {
    static const bool steady = [] {
        try {
            return counter_is_invariant() && kernel_clock_uses_counter();
        } catch (...) {
            return false;
        }
    }();
    return steady;
}

}  // namespace tarvex::platform
