// Coverage for libFuzzer from g++'s instrumentation: g++ calls __sanitizer_cov_trace_pc at every
// basic block (-fsanitize-coverage=trace-pc), while libFuzzer reads inline 8-bit counters. The
// call's return address is hashed into a fixed table of counters that libFuzzer is given at
// start-up, so it steers by the blocks reached (hashed, so two blocks may share a counter).
// Linked into every program of the coverage build (scripts/fuzz-coverage), never into the server.
#include <cstddef>
#include <cstdint>

extern "C" __attribute__((weak)) void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin,
                                                                         std::uint8_t* end);
extern "C" __attribute__((weak)) void __sanitizer_cov_pcs_init(const std::uintptr_t* begin,
                                                               const std::uintptr_t* end);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 18;
alignas(64) std::uint8_t counters[kCounters];
// libFuzzer wants a (pc, flags) pair per counter; the slot number stands for the pc.
alignas(64) std::uintptr_t pcs[2 * kCounters];

struct Registration {
    Registration() {
        for (std::size_t i = 0; i < kCounters; ++i) {
            pcs[2 * i] = i + 1;
            pcs[2 * i + 1] = 0;
        }
        if (__sanitizer_cov_8bit_counters_init != nullptr)
            __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
        if (__sanitizer_cov_pcs_init != nullptr)
            __sanitizer_cov_pcs_init(pcs, pcs + 2 * kCounters);
    }
} registration __attribute__((init_priority(101)));

}  // namespace

extern "C" __attribute__((no_sanitize_address)) void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    pc ^= pc >> 17;
    pc *= 0x9E3779B97F4A7C15ull;
    ++counters[(pc >> 40) & (kCounters - 1)];
}

// g++ also reports floating-point comparisons, which libFuzzer has no hooks for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
