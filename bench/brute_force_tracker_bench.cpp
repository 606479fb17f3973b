// The cost of one recorded failure while many addresses are on record: every failure sweeps
// the whole tracker, so this is what a flood from many addresses costs per request.
#include <benchmark/benchmark.h>

#include "modules/http-basicauth/util/brute_force_tracker.hpp"

namespace {

using tarvex::http_basicauth::BruteForceTracker;

void BM_RecordFailureAmongFailingAddresses(benchmark::State& state) {
    BruteForceTracker tracker({1000000, 900, 300, true});
    const auto addresses = static_cast<std::uint32_t>(state.range(0));
    for (std::uint32_t i = 0; i < addresses; ++i) {
        tracker.record_failure(boost::asio::ip::address_v4(0x0A000000u + i));
    }
    std::uint32_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tracker.record_failure(boost::asio::ip::address_v4(0x0A000000u + next)));
        next = (next + 1) % addresses;
    }
}
BENCHMARK(BM_RecordFailureAmongFailingAddresses)
    ->Arg(100)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

void BM_IsLockedAmongFailingAddresses(benchmark::State& state) {
    BruteForceTracker tracker({1000000, 900, 300, true});
    for (std::uint32_t i = 0; i < 10000; ++i) {
        tracker.record_failure(boost::asio::ip::address_v4(0x0A000000u + i));
    }
    const auto client = boost::asio::ip::make_address("192.0.2.1");
    for (auto _ : state) {
        benchmark::DoNotOptimize(tracker.is_locked(client));
    }
}
BENCHMARK(BM_IsLockedAmongFailingAddresses);

}  // namespace
