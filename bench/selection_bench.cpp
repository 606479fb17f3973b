// Backend selection per algorithm, the affinity ring lookup and a DNS cache hit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "modules/http-proxy/selection/balancer.hpp"
#include "modules/http-proxy/selection/dns_cache.hpp"

// Allocations are counted so that each row can report how many one iteration makes, a figure
// that does not depend on how loaded the machine is.
static std::atomic<std::uint64_t> allocations{0};

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

void report_allocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs/iter"] = benchmark::Counter(
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

using namespace tarvex::http_proxy;
using namespace tarvex::http_proxy::selection;

std::vector<SharedBackend> four() {
    std::vector<SharedBackend> out;
    for (int i = 0; i < 4; ++i) {
        UpstreamBackend b;
        b.url = "http://127.0.0.1:" + std::to_string(9000 + i);
        out.push_back(make_backend(b));
    }
    return out;
}

void select(benchmark::State& state, LoadBalancingAlgorithm algorithm) {
    auto list = four();
    CircuitBreakerSettings cb;
    CircuitTables circuits;
    ConnectionTracker tracker;
    LatencyTable latency;
    LoadBalancerState lb;
    // The candidate list and the exclusions are the caller's, made once per request; they are
    // refilled in place so that the row counts what the selection itself allocates.
    std::vector<std::size_t> candidates;
    candidates.reserve(4);
    std::vector<bool> excluded(4, false);
    const std::uint64_t before = allocations.load();
    for (auto _ : state) {
        SelectorState s;
        s.backends = &list;
        s.algorithm = algorithm;
        s.round_robin = &lb.round_robin;
        s.ring = &lb.ring;
        s.tracker = &tracker;
        s.latency = &latency;
        s.circuits = &circuits;
        s.circuit_settings = &cb;
        candidates.assign({0, 1, 2, 3});
        excluded.assign(4, false);
        AffinityPick pick;
        auto out = select_backend(s, candidates, pick, excluded);
        benchmark::DoNotOptimize(out);
    }
    report_allocations(state, before);
}
BENCHMARK_CAPTURE(select, random, LoadBalancingAlgorithm::Random);
BENCHMARK_CAPTURE(select, round_robin, LoadBalancingAlgorithm::RoundRobin);
BENCHMARK_CAPTURE(select, least_conn, LoadBalancingAlgorithm::LeastConn);
BENCHMARK_CAPTURE(select, two_random, LoadBalancingAlgorithm::TwoRandom);
BENCHMARK_CAPTURE(select, p2c_ewma, LoadBalancingAlgorithm::P2cEwma);

// The same selections from several threads at once over one set of tables, as the workers of a
// server make them: each thread picks from its own copies of the backends, and whatever every
// thread writes on each selection shows here as time the single-thread rows do not have.
void select_shared(benchmark::State& state, LoadBalancingAlgorithm algorithm) {
    static const auto list = four();
    static CircuitBreakerSettings cb;
    static CircuitTables circuits;
    static ConnectionTracker tracker;
    static LatencyTable latency;
    static LoadBalancerState lb;
    std::vector<SharedBackend> mine;
    for (const SharedBackend& b : list)
        mine.push_back(thread_copy(b));
    std::vector<std::size_t> candidates;
    candidates.reserve(4);
    std::vector<bool> excluded(4, false);
    for (auto _ : state) {
        SelectorState s;
        s.backends = &mine;
        s.algorithm = algorithm;
        s.round_robin = &lb.round_robin;
        s.ring = &lb.ring;
        s.tracker = &tracker;
        s.latency = &latency;
        s.circuits = &circuits;
        s.circuit_settings = &cb;
        candidates.assign({0, 1, 2, 3});
        excluded.assign(4, false);
        AffinityPick pick;
        auto out = select_backend(s, candidates, pick, excluded);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK_CAPTURE(select_shared, round_robin, LoadBalancingAlgorithm::RoundRobin)->Threads(4);
BENCHMARK_CAPTURE(select_shared, least_conn, LoadBalancingAlgorithm::LeastConn)->Threads(4);
BENCHMARK_CAPTURE(select_shared, two_random, LoadBalancingAlgorithm::TwoRandom)->Threads(4);

void ring_lookup(benchmark::State& state) {
    auto list = four();
    AffinityRing ring;
    std::vector<bool> none(4, false);
    ring.lookup("warm", list, none);
    int i = 0;
    const std::string keys[] = {"alice", "bob", "carol", "dave"};
    for (auto _ : state)
        benchmark::DoNotOptimize(ring.lookup(keys[i++ & 3], list, none));
}
BENCHMARK(ring_lookup);

void dns_cache_hit(benchmark::State& state) {
    DnsCache<std::vector<SharedBackend>> cache;
    cache.store("app.internal", four(), std::chrono::hours(1));
    const std::string key = "app.internal";
    const std::uint64_t before = allocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(cache.fresh(key));
    report_allocations(state, before);
}
BENCHMARK(dns_cache_hit);

}  // namespace
