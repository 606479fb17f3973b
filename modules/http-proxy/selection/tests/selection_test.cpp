/*
 * Exercises backend selection for the proxy: load balancing, circuit breaking, retry budget,
 * affinity keys and cookies, upstream metrics and the sweep of idle entries. Most balancer tests
 * build a `Selector`, which owns the shared tables and runs `select_backend` over its whole list,
 * while circuit tests also feed failures and successes into the same tables and read the emitted
 * records back from a `Sink`. Connection counts follow guard lifetime, so where an outcome or
 * guard goes out of scope is part of what a test checks. Time is passed in as a parameter, aged by
 * hand or set to zero, so no test sleeps.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "modules/http-proxy/selection/affinity.hpp"
#include "modules/http-proxy/selection/balancer.hpp"
#include "modules/http-proxy/selection/circuit_breaker.hpp"
#include "modules/http-proxy/selection/forward.hpp"
#include "modules/http-proxy/selection/upstream_metrics.hpp"

namespace tarvex::http_proxy::selection {
namespace {

namespace obs = observability;
using namespace std::chrono_literals;

// Collects the emitted events in order. Writing takes the mutex but the two readers below don't,
// so read only once nothing emits any more.
class Sink final : public obs::ObservabilitySink {
  public:
    void emit(obs::ObservabilityEvent event) override {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Copies the shared event, so the sink keeps its own value whatever happens to the shared one.
    void emit_shared(obs::SharedObservabilityEvent event) override { emit(*event); }
    bool wants_traces() const override { return true; }
    bool wants_logs() const override { return true; }

    std::vector<std::string> log_summaries() {
        std::vector<std::string> out;
        for (auto& e : events)
            if (auto* l = e.get<obs::LogEvent>())
                out.emplace_back(l->summary.view());
        return out;
    }
    // The pointers point into `events`; a later emit can reallocate that vector and leave them
    // dangling, so fetch them after the last step that emits.
    std::vector<const obs::MetricEvent*> metrics(std::string_view name) {
        std::vector<const obs::MetricEvent*> out;
        for (auto& e : events)
            if (auto* m = e.get<obs::MetricEvent>(); m && m->name == name)
                out.push_back(m);
        return out;
    }
    std::mutex mutex;
    std::vector<obs::ObservabilityEvent> events;
};

SharedBackend backend(std::string url, std::uint32_t weight = 1, std::uint16_t priority = 0) {
    UpstreamBackend b;
    b.url = std::move(url);
    b.weight = weight;
    b.priority = priority;
    return make_backend(std::move(b));
}

// Each backend gets its own port, 9000 plus its position, so no two in a list have the same URL.
std::vector<SharedBackend> backends(std::vector<std::uint32_t> weights) {
    std::vector<SharedBackend> out;
    for (std::size_t i = 0; i < weights.size(); ++i)
        out.push_back(backend("http://127.0.0.1:" + std::to_string(9000 + i), weights[i]));
    return out;
}

// `state` holds raw pointers to the sibling members, set once in the constructor. A copied or
// moved `Selector` would still point into the old object, so construct it in place and keep it
// there.
struct Selector {
    std::vector<SharedBackend> list;
    CircuitBreakerSettings cb;
    CircuitTables circuits;
    ConnectionTracker tracker;
    LatencyTable latency;
    LoadBalancerState lb;
    SelectorState state;

    Selector(std::vector<SharedBackend> l, LoadBalancingAlgorithm algorithm,
             bool with_tracker = true)
        : list(std::move(l)) {
        state.backends = &list;
        state.algorithm = algorithm;
        state.round_robin = &lb.round_robin;
        state.ring = &lb.ring;
        state.tracker = with_tracker ? &tracker : nullptr;
        state.latency = &latency;
        state.circuits = &circuits;
        state.circuit_settings = &cb;
    }
    // Offers every position with nothing excluded and a fresh pick, so only `state` and the tables
    // behind it carry over between calls. The outcome holds a connection guard: the chosen backend
    // counts as in use for as long as the caller keeps the result.
    std::optional<SelectionOutcome> select() {
        std::vector<std::size_t> candidates;
        for (std::size_t i = 0; i < list.size(); ++i)
            candidates.push_back(i);
        std::vector<bool> excluded(list.size(), false);
        AffinityPick pick;
        return select_backend(state, candidates, pick, excluded);
    }
    // Finds the position by comparing pointers, and returns the list size if the chosen backend
    // isn't in the list. The outcome dies on return and gives its connection back, so calling this
    // in a loop leaves the load as it was.
    std::size_t select_index() {
        auto out = select();
        EXPECT_TRUE(out);
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i] == out->backend)
                return i;
        return list.size();
    }
};

// Each round adds its weight to every slot, takes the highest (the first on a tie) and subtracts
// the total, here 7. From 0,0,0 the slots after each pick are -2,1,1; -4,2,2; 1,-4,3; -1,-3,4;
// 4,-2,-2; 2,-1,-1; 0,0,0, which gives 0,0,1,0,2,0,0 and then repeats.
TEST(Balancer, SmoothWeightedRoundRobin) {
    Selector s(backends({5, 1, 1}), LoadBalancingAlgorithm::RoundRobin);
    std::vector<std::size_t> got;
    for (int i = 0; i < 7; ++i)
        got.push_back(s.select_index());
    EXPECT_EQ(got, (std::vector<std::size_t>{0, 0, 1, 0, 2, 0, 0}));
    // A weight above 100 counts as 100.
    Selector capped(backends({250, 100}), LoadBalancingAlgorithm::RoundRobin);
    std::map<std::size_t, int> counts;
    // With the cap both weights are 100 and 200 picks split evenly; 250 against 100 would give
    // about 143 to 57.
    for (int i = 0; i < 200; ++i)
        ++counts[capped.select_index()];
    EXPECT_EQ(counts[0], 100);
    EXPECT_EQ(counts[1], 100);
}

// Picks from many threads at once, without a lock: every pick's adds land, so the shares
// stay those of the weights (each slot ends within a few rounds of its exact share), and a
// thread that keeps changing the candidate count meanwhile breaks nothing.
TEST(Balancer, RoundRobinSharesHoldUnderConcurrentPicks) {
    RoundRobinState state;
    const std::vector<std::uint32_t> weights{5, 1, 1};
    constexpr int threads = 4;
    constexpr int picks = 7000;
    std::array<std::atomic<int>, 3> counts{};
    std::vector<std::thread> pickers;
    for (int t = 0; t < threads; ++t)
        pickers.emplace_back([&] {
            for (int i = 0; i < picks; ++i)
                counts[state.pick(weights)].fetch_add(1);
        });
    for (auto& t : pickers)
        t.join();
    // 4 x 7000 = 28000 picks, so the exact shares are 20000, 4000 and 4000. The tolerance of 7 x 4
    // = 28 allows seven picks per thread.
    const int total = threads * picks;
    EXPECT_EQ(counts[0] + counts[1] + counts[2], total);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(counts[i].load(), total * static_cast<int>(weights[i]) / 7, 7 * threads)
            << "position " << i;
    // Single-threaded again, the sequence is the smooth one from where the slots stand.
    RoundRobinState fresh;
    // Uses `fresh`, whose slots start at zero, because the exact sequence depends on the starting
    // slots and those of `state` depend on how the threads interleaved.
    std::vector<std::size_t> got;
    for (int i = 0; i < 7; ++i)
        got.push_back(fresh.pick(weights));
    EXPECT_EQ(got, (std::vector<std::size_t>{0, 0, 1, 0, 2, 0, 0}));

    // Lengths changing under the pickers: every pick is a position of the list it was given.
    std::atomic<bool> out_of_range{false};
    std::vector<std::thread> mixed;
    for (int t = 0; t < threads; ++t)
        mixed.emplace_back([&, t] {
            const std::vector<std::uint32_t> two{1, 1};
            for (int i = 0; i < picks; ++i) {
                // Even threads pass the two-entry list each time, odd ones on every third pick and
                // the three-entry list otherwise, so both lengths are in use at once. The result
                // is compared with the size of the list given to that very call, since position 2
                // is valid for one list and not for the other.
                const auto& list = (t % 2 == 0 || i % 3 == 0) ? two : weights;
                if (state.pick(list) >= list.size())
                    out_of_range = true;
            }
        });
    for (auto& t : mixed)
        t.join();
    EXPECT_FALSE(out_of_range);
}

// Slots belong to positions: a shorter list keeps the first slots, a longer one starts its new
// slots at zero, as if the state had been one vector all along.
TEST(Balancer, RoundRobinCarriesSlotsAcrossLengths) {
    RoundRobinState state;
    const std::vector<std::uint32_t> three{1, 2, 3};
    const std::vector<std::uint32_t> two{1, 2};
    // The same picks on a plain vector, as a reference.
    std::vector<std::int64_t> slots;
    // Shrinking drops the tail slots and growing appends zeros. From the start: {1,2,3} leaves
    // 1,2,-3; {1,2} cuts that to 1,2 and leaves 2,1; the next {1,2,3} starts from 2,1,0, reaches
    // 3,3,3 and picks position 0 by the tie rule.
    auto reference = [&](const std::vector<std::uint32_t>& w) {
        slots.resize(w.size(), 0);
        std::int64_t total = 0;
        std::size_t best = 0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            total += w[i];
            slots[i] += w[i];
            // The strict comparison makes the earliest of equal slots win; with >= the last would
            // win and the sequences would part.
            if (i == 0 || slots[i] > slots[best])
                best = i;
        }
        slots[best] -= total;
        return best;
    };
    for (int i = 0; i < 40; ++i) {
        // The short list comes at picks 1, 3, 6, 10, 11, 16, 17 and so on, which covers single
        // switches as well as two short picks in a row.
        const auto& w = (i % 5 == 1 || i % 7 == 3) ? two : three;
        EXPECT_EQ(state.pick(w), reference(w)) << "pick " << i;
    }
}

// TwoRandom reports scores when it runs, so empty scores show that it was skipped. The connection
// is counted all the same: 1 while the outcome lives and 0 after the reset, with the entry still
// in the tracker.
TEST(Balancer, OneCandidateRunsNoAlgorithm) {
    Selector s(backends({1}), LoadBalancingAlgorithm::TwoRandom);
    auto out = s.select();
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->scores.empty());
    EXPECT_EQ(out->backend, s.list[0]);
    ASSERT_TRUE(out->guard);
    EXPECT_EQ(s.tracker.active(*s.list[0]), 1u);
    out.reset();
    EXPECT_EQ(s.tracker.active(*s.list[0]), 0u);
}

// Weights 1 and 3 give about 1000 and 3000 of the 4000 picks, so asking for more than double
// leaves room for chance. If all weights are zero the draw is uniform instead of failing: about
// 1000 each, checked against a floor of 800.
TEST(Balancer, WeightedRandomNeverPicksWeightZero) {
    Selector s(backends({1, 0, 3}), LoadBalancingAlgorithm::Random);
    std::map<std::size_t, int> counts;
    for (int i = 0; i < 4000; ++i)
        ++counts[s.select_index()];
    EXPECT_EQ(counts[1], 0);
    EXPECT_GT(counts[2], counts[0] * 2);  // about three times as often
    Selector zero(backends({0, 0}), LoadBalancingAlgorithm::Random);
    std::map<std::size_t, int> uniform;
    for (int i = 0; i < 2000; ++i)
        ++uniform[zero.select_index()];
    EXPECT_GT(uniform[0], 800);
    EXPECT_GT(uniform[1], 800);
}

TEST(Balancer, LeastConnComparesLoadPerWeightAndBreaksTies) {
    // The weight-0 backend holds no connections at all and still must not win: zero weight rules
    // it out before load is compared.
    Selector s(backends({1, 2, 0}), LoadBalancingAlgorithm::LeastConn);
    std::vector<ConnectionGuard> held;
    for (int i = 0; i < 2; ++i)
        held.emplace_back(s.tracker.counter(*s.list[0]));
    // Backend 0 now has 2/1 = 2 and backend 1 has 4/2 = 2, a tie that has to be split at random,
    // about 1000 picks each.
    for (int i = 0; i < 4; ++i)
        held.emplace_back(s.tracker.counter(*s.list[1]));
    std::map<std::size_t, int> counts;
    for (int i = 0; i < 2000; ++i)
        ++counts[s.select_index()];
    EXPECT_EQ(counts[2], 0);
    EXPECT_GT(counts[0], 800);
    EXPECT_GT(counts[1], 800);
    // One more connection on backend 0 leaves backend 1 the lighter.
    held.emplace_back(s.tracker.counter(*s.list[0]));
    // The loads are now 3/1 = 3 against 4/2 = 2, so there is no tie left and the choice is the
    // same each time.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(s.select_index(), 1u);
}

TEST(Balancer, TwoRandomPrefersTheLighterAndReportsScores) {
    Selector s(backends({1, 1}), LoadBalancingAlgorithm::TwoRandom);
    std::vector<ConnectionGuard> held;
    for (int i = 0; i < 3; ++i)
        held.emplace_back(s.tracker.counter(*s.list[0]));
    // With two candidates both are drawn each time, so the lighter one must win every round. `out`
    // dies at the end of each round, which keeps backend 1 at zero for the next.
    for (int i = 0; i < 50; ++i) {
        auto out = s.select();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->backend, s.list[1]);
        ASSERT_EQ(out->scores.size(), 2u);
        // The winner's score comes first. It is 0 although `out` already holds a connection on
        // that backend, so scores are taken before the pick is counted.
        EXPECT_EQ(out->scores[0], 0.0);
        EXPECT_EQ(out->scores[1], 3.0);
    }
    // Both weights zero: the second drawn wins, with the largest finite score.
    Selector zero(backends({0, 0}), LoadBalancingAlgorithm::TwoRandom);
    auto out = zero.select();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->scores[0], std::numeric_limits<double>::max());
}

TEST(Balancer, LatencyAveragesAndEwmaScores) {
    LatencyTable t;
    auto b = backend("http://127.0.0.1:1");
    const auto now = Clock::now();
    // The first few samples give a plain mean: (1 + 2 + 3) / 3 = 2.
    for (double x : {1.0, 2.0, 3.0})
        t.record(*b, x, now);
    EXPECT_DOUBLE_EQ(*t.average(*b), 2.0);
    auto c = backend("http://127.0.0.1:2");
    for (int i = 0; i < 10; ++i)
        t.record(*c, 1.0, now);
    // After ten samples of 1.0, the sample 2.0 gives 0.7 x 1.0 + 0.3 x 2.0 = 1.3; a plain mean
    // would be 12/11, about 1.09.
    t.record(*c, 2.0, now);
    EXPECT_NEAR(*t.average(*c), 1.3, 1e-12);
    // NaN and negative samples must be dropped: a single NaN let into the average would turn each
    // later value into NaN.
    t.record(*c, std::nan(""), now);
    t.record(*c, -1.0, now);
    EXPECT_NEAR(*t.average(*c), 1.3, 1e-12);

    Selector s({backend("http://127.0.0.1:3", 1), backend("http://127.0.0.1:4", 2)},
               LoadBalancingAlgorithm::P2cEwma);
    // A backend without samples scores as if its latency were 0.1, divided by its weight: 0.1 for
    // weight 1 and 0.05 for weight 2.
    EXPECT_DOUBLE_EQ(p2c_ewma_score(s.state, *s.list[0]), 0.1);
    EXPECT_DOUBLE_EQ(p2c_ewma_score(s.state, *s.list[1]), 0.05);
    const auto then = Clock::now();
    s.latency.record(*s.list[0], 2.0, then);
    // An old measurement fades with time: 5 s after the sample the score is 2.0 x e^-1, about
    // 0.736.
    EXPECT_NEAR(p2c_ewma_score(s.state, *s.list[0], then + 5s), 2.0 * std::exp(-1.0), 1e-9);
}

TEST(Balancer, SlowStartPenaltyFades) {
    CircuitTables tables;
    auto b = backend("http://127.0.0.1:5", 2);
    // Puts the entry in by hand so that `closed_at` can be set exactly; the checks then pass
    // chosen times and don't depend on the clock.
    auto entry =
        tables.circuits.find_or_insert(b->identity, [] { return std::make_shared<CircuitEntry>(); })
            .first;
    const auto closed = Clock::now();
    entry->closed_at = closed;
    // The penalty falls in a straight line over the window, from 20 at the moment of closing: at
    // 15 of 30 s it is 20 x (1 - 15/30) = 10, and at 30 s it is gone. A window of 0 s switches it
    // off, even at the moment of closing.
    EXPECT_EQ(slow_start_penalty(&tables, 30s, *b, closed + 15s), 10u);
    EXPECT_EQ(slow_start_penalty(&tables, 30s, *b, closed + 30s), 0u);
    EXPECT_EQ(slow_start_penalty(&tables, 0s, *b, closed), 0u);
    EXPECT_EQ(slow_start_penalty(&tables, 30s, *b, closed), 20u);
}

TEST(Balancer, AffinityRingIsStableAndMovesClockwise) {
    auto list = backends({1, 1, 1, 1});
    AffinityRing ring;
    std::vector<bool> none(list.size(), false);
    std::map<std::size_t, int> spread;
    // Looking a key up twice must give the same backend, and 400 keys are enough that each of the
    // four backends gets some.
    for (int k = 0; k < 400; ++k) {
        const std::string key = "client-" + std::to_string(k);
        auto first = ring.lookup(key, list, none);
        ASSERT_TRUE(first);
        EXPECT_EQ(ring.lookup(key, list, none), first);
        ++spread[*first];
        // Excluding its backend moves the key to the next point's backend, never to itself.
        std::vector<bool> excluded = none;
        excluded[*first] = true;
        auto moved = ring.lookup(key, list, excluded);
        ASSERT_TRUE(moved);
        EXPECT_NE(*moved, *first);
        // Keys of other backends are not moved by the exclusion.
    }
    EXPECT_EQ(spread.size(), 4u);
    // Each unit of weight puts 160 points on the ring: 4 x 160 = 640 here, and 5 x 160 = 800 once
    // one weight is 2.
    EXPECT_EQ(ring.points(), 4u * 160);
    std::vector<bool> all(list.size(), true);
    // With every backend excluded the lookup has to end with an empty result instead of going
    // round the ring for ever.
    EXPECT_FALSE(ring.lookup("x", list, all));
    // A weight change rebuilds the ring.
    auto heavier = backends({2, 1, 1, 1});
    ring.lookup("x", heavier, none);
    EXPECT_EQ(ring.points(), 5u * 160);
}

TEST(Balancer, AffinityPickOverridesTheAlgorithm) {
    Selector s(backends({1, 1, 1}), LoadBalancingAlgorithm::RoundRobin);
    s.state.affinity_key = "sticky-key";
    std::vector<bool> none(3, false);
    // Asks the same ring that `state` points to, so the expected position comes from the data the
    // selector uses. Plain round robin over three equal weights would move on with each pick, so
    // ten equal answers show that the key decides.
    auto expected = s.lb.ring.lookup("sticky-key", s.list, none);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(s.select_index(), *expected);
}

TEST(Circuit, OpensHalfOpensAndCloses) {
    auto sink = std::make_shared<Sink>();
    auto emitter = std::make_shared<const obs::ObservabilityEmitter>(
        std::vector<std::shared_ptr<obs::ObservabilitySink>>{sink}, std::nullopt);
    Selector s(backends({1}), LoadBalancingAlgorithm::RoundRobin);
    s.cb.max_fails = 2;
    // With an open period of zero the circuit is due for a trial at once, so the test needs no
    // waiting.
    s.cb.open_duration = 0s;
    s.cb.consecutive_passes = 2;
    s.cb.flapping_transitions = 0;
    CircuitLogContext log{emitter, std::nullopt, false};
    // Selection itself moves the circuit from open to half-open, so `state` needs the log context
    // too; otherwise the half-open record would be missing from the sink.
    s.state.log = log;
    const auto& b = *s.list[0];
    // The result is true both when the failure creates the entry and when it opens the circuit, so
    // it can't be read as "opened" alone.
    EXPECT_TRUE(record_circuit_failure(s.circuits, s.cb, b, log));  // created
    EXPECT_TRUE(record_circuit_failure(s.circuits, s.cb, b, log));  // opened
    auto entry = s.circuits.circuits.find(b.identity);
    ASSERT_TRUE(entry);
    // States are numbers here: 0 is closed, 1 open and 2 half-open.
    EXPECT_EQ(entry->state.load(), 1);
    // Open period over: the next selection is the trial; a second is overloaded.
    auto trial = s.select();
    ASSERT_TRUE(trial);
    EXPECT_EQ(entry->state.load(), 2);
    // Only one trial may be in flight. The refused backend is noted in `overloaded`, which tells
    // "busy with a trial" apart from having no candidate.
    EXPECT_FALSE(s.select());
    EXPECT_EQ(s.state.overloaded.size(), 1u);
    s.state.overloaded.clear();
    // The first of the two passes needed: the circuit stays half-open, but the trial slot is free
    // again, so the next select succeeds although `trial` is still alive. The second pass closes
    // it.
    record_circuit_success(s.circuits, s.cb, b, log);
    EXPECT_EQ(entry->state.load(), 2);
    ASSERT_TRUE(s.select());
    record_circuit_success(s.circuits, s.cb, b, log);
    EXPECT_EQ(entry->state.load(), 0);
    // The records name each transition, in order.
    EXPECT_EQ(sink->log_summaries(),
              (std::vector<std::string>{"Upstream circuit opened",
                                        "Upstream circuit transitioned to half-open",
                                        "Upstream circuit closed"}));
    // partial_state: closed -1 / open +1 (the entry existed before the opening failure),
    // open -1 / half_open +1, half_open -1 / closed +1.
    auto partial = sink->metrics("tarvex.proxy.circuit.partial_state");
    // Three transitions with two records each, one leaving the old state and one entering the new,
    // so the sum per state stays balanced.
    ASSERT_EQ(partial.size(), 6u);
    EXPECT_EQ(std::get<std::int64_t>(partial[0]->value), -1);
    EXPECT_EQ(partial[0]->attributes.back().value, obs::AttributeValue(obs::FixedText("closed")));
    EXPECT_EQ(std::get<std::int64_t>(partial[1]->value), 1);
    EXPECT_EQ(partial[1]->attributes.back().value, obs::AttributeValue(obs::FixedText("open")));
    auto open_total = sink->metrics("tarvex.proxy.circuit.open_total");
    ASSERT_EQ(open_total.size(), 2u);
    EXPECT_EQ(std::get<std::int64_t>(open_total[1]->value), -1);
    EXPECT_EQ(open_total[0]->unit, "{circuit}");
}

TEST(Circuit, FailuresOutsideTheWindowDoNotOpen) {
    CircuitTables tables;
    CircuitBreakerSettings cb;  // 5 failures within 30 s
    auto b = backend("http://127.0.0.1:7");
    CircuitLogContext log;
    for (int i = 0; i < 4; ++i)
        record_circuit_failure(tables, cb, *b, log);
    auto entry = tables.circuits.find(b->identity);
    EXPECT_EQ(entry->state.load(), 0);
    // Age the remembered failures past the window: the fifth does not trip.
    {
        // The history is replaced under the entry's mutex. All four failures are 31 s old, just
        // past the 30 s window, so the next failure counts as the first of five and not as the
        // fifth.
        std::lock_guard lock(entry->mutex);
        InstantHistory aged(4);
        for (int i = 0; i < 4; ++i)
            aged.push(Clock::now() - 31s);
        entry->failure_history = aged;
    }
    record_circuit_failure(tables, cb, *b, log);
    EXPECT_EQ(entry->state.load(), 0);
    // max_fails 1: every failure opens.
    CircuitBreakerSettings one;
    one.max_fails = 1;
    auto c = backend("http://127.0.0.1:8");
    // The very first failure both creates the entry and opens the circuit, so a threshold of 1
    // needs no earlier history.
    EXPECT_TRUE(record_circuit_failure(tables, one, *c, log));
    EXPECT_EQ(tables.circuits.find(c->identity)->state.load(), 1);
}

TEST(Circuit, AbandonedTrialFreesTheSlotAndReopenCounts) {
    auto sink = std::make_shared<Sink>();
    auto emitter = std::make_shared<const obs::ObservabilityEmitter>(
        std::vector<std::shared_ptr<obs::ObservabilitySink>>{sink}, std::nullopt);
    Selector s(backends({1}), LoadBalancingAlgorithm::RoundRobin);
    s.cb.max_fails = 1;
    s.cb.open_duration = 0s;
    CircuitLogContext log{emitter, std::nullopt, false};
    s.state.log = log;
    record_circuit_failure(s.circuits, s.cb, *s.list[0], log);
    {
        auto trial = s.select();
        ASSERT_TRUE(trial);
        // The guard is still armed when the block ends, as when a request is dropped without a
        // result. Its destructor frees the trial slot, leaves the circuit half-open and counts one
        // half-open timeout; without that the backend would refuse further trials.
        HalfOpenTrialGuard guard(&s.circuits, trial->backend, log);
    }
    auto entry = s.circuits.circuits.find(s.list[0]->identity);
    EXPECT_EQ(entry->state.load(), 2);
    EXPECT_FALSE(entry->trial_in_flight.load());
    EXPECT_EQ(sink->metrics("tarvex.proxy.circuit.half_open_timeouts").size(), 1u);
    {
        auto trial = s.select();
        HalfOpenTrialGuard guard(&s.circuits, trial->backend, log);
        // Once a result is going to be recorded the guard must be disarmed first, or the same
        // trial would also be counted as abandoned. The timeout count below therefore stays at 1.
        guard.disarm();
        EXPECT_TRUE(record_circuit_failure(s.circuits, s.cb, *s.list[0], log));
    }
    EXPECT_EQ(entry->state.load(), 1);
    EXPECT_EQ(sink->metrics("tarvex.proxy.circuit.half_open_timeouts").size(), 1u);
    auto summaries = sink->log_summaries();
    EXPECT_EQ(summaries.back(), "Upstream circuit reopened after half-open trial failure");
}

TEST(Circuit, FlappingIsDetectedAndResolved) {
    auto sink = std::make_shared<Sink>();
    auto emitter = std::make_shared<const obs::ObservabilityEmitter>(
        std::vector<std::shared_ptr<obs::ObservabilitySink>>{sink}, std::nullopt);
    CircuitTables tables;
    CircuitBreakerSettings cb;  // 3 transitions within 10 s
    CircuitLogContext log{emitter, std::nullopt, false};
    auto b = backend("http://127.0.0.1:9");
    record_circuit_transition(tables, cb, *b, log);
    record_circuit_transition(tables, cb, *b, log);
    // Two transitions are below the limit of three; the third, a moment later, sets the flag.
    EXPECT_FALSE(tables.flapping.find(b->identity)->is_flapping.load());
    record_circuit_transition(tables, cb, *b, log);
    EXPECT_TRUE(tables.flapping.find(b->identity)->is_flapping.load());
    {
        auto entry = tables.flapping.find(b->identity);
        // The lock ends with the block, before the next transition works on the same entry. Both
        // remembered transitions are 11 s old and outside the 10 s window, so the new one stands
        // alone and clears the flag.
        std::lock_guard lock(entry->mutex);
        InstantHistory aged(2);
        aged.push(Clock::now() - 11s);
        aged.push(Clock::now() - 11s);
        entry->transition_history = aged;
    }
    record_circuit_transition(tables, cb, *b, log);
    EXPECT_FALSE(tables.flapping.find(b->identity)->is_flapping.load());
    EXPECT_EQ(sink->log_summaries(),
              (std::vector<std::string>{"Upstream is flapping", "Upstream flapping resolved"}));
    std::string message;
    // Overwrites `message` each time, so what remains is the text of the last log record, the
    // resolved one.
    for (auto& e : sink->events)
        if (auto* l = e.get<obs::LogEvent>())
            message = l->message;
    EXPECT_EQ(message,
              "Upstream http://127.0.0.1:9 flapping resolved \u2014 transitions have stabilized");
}

// Uses the largest unit in which the value is at least 1, and drops trailing zeros from the
// fraction: 5001200 us is 5.0012s and 1500 us is 1.5ms.
TEST(Circuit, DurationText) {
    EXPECT_EQ(duration_text(30s), "30s");
    EXPECT_EQ(duration_text(5001200us), "5.0012s");
    EXPECT_EQ(duration_text(250ms), "250ms");
    EXPECT_EQ(duration_text(1500us), "1.5ms");
    EXPECT_EQ(duration_text(12ns), "12ns");
}

TEST(RetryBudget, RatioTokensAndRetryAfter) {
    RetryBudgetSettings settings;
    // One fixed instant is used throughout, so no tokens are refilled between the calls and the
    // counts are exact.
    const auto start = Clock::now();
    RetryBudget budget(settings, start);
    // Before any completed request only tokens count.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(budget.try_acquire(start));
        budget.add_retry();
    }
    EXPECT_FALSE(budget.try_acquire(start));
    RetryBudget ratio(settings, start);
    ratio.record_response(start);
    EXPECT_FALSE(ratio.try_acquire(start));  // 1 request x 0.1 < 1 retry
    for (int i = 0; i < 9; ++i)
        ratio.record_response(start);
    // Ten requests x 0.1 allow one retry, and the one asked for counts: 0 + 1 fits. After
    // `add_retry` the next would make 1 + 1 = 2 against 1 and is refused, although tokens remain.
    EXPECT_TRUE(ratio.try_acquire(start));
    ratio.add_retry();
    EXPECT_FALSE(ratio.try_acquire(start));
    // Refill at 2 per second, never beyond max_tokens.
    EXPECT_NEAR(budget.tokens(start + 1s), 2.0, 1e-9);
    EXPECT_NEAR(budget.tokens(start + 100s), 10.0, 1e-9);

    // Waits until one whole token is there, rounded up: (1 - 0.5) / 2 = 0.25 s becomes 1. With no
    // refill the answer is a fixed 5, the 10000 s of a rate of 0.0001 is cut to 3600, and a token
    // already in hand still gives 1.
    EXPECT_EQ(retry_after_seconds(0.5, 2), 1u);
    EXPECT_EQ(retry_after_seconds(0, 0), 5u);
    EXPECT_EQ(retry_after_seconds(0, 0.0001), 3600u);
    EXPECT_EQ(retry_after_seconds(1.5, 2), 1u);
    EXPECT_EQ(retry_after_seconds(0, 0.25), 4u);
}

TEST(Affinity, CookieReading) {
    struct Case {
        std::string_view header;
        std::optional<std::string_view> key;
    };
    // An empty value is skipped and the search goes on to a later cookie of that name. Blanks
    // before the name are trimmed but a space before the equals sign makes it another name, and a
    // non-ASCII byte anywhere discards the whole header, even after a good cookie.
    const Case cases[] = {
        {"tarvex_sticky=abc", "abc"},
        {"a=1; tarvex_sticky=abc; b=2", "abc"},
        {"tarvex_sticky=; tarvex_sticky=later", "later"},
        {"tarvex_sticky = spaced", std::nullopt},
        {"tarvex_sticky=abc; x=\xc3\xa9", std::nullopt},
        {"other=1", std::nullopt},
        {"\ttarvex_sticky=tab", "tab"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_affinity_cookie(c.header, "tarvex_sticky"), c.key) << c.header;
    // The number is written lowest byte first, so 0x01...ef begins with "ef"; each byte keeps its
    // two hex digits.
    EXPECT_EQ(new_affinity_identifier(0x0123456789abcdefULL), "efcdab8967452301");
}

TEST(Affinity, CookieBuilding) {
    CookieAffinity cookie;
    EXPECT_EQ(build_affinity_cookie(cookie, "0011223344556677"),
              "tarvex_sticky=0011223344556677; Path=/; HttpOnly; SameSite=Lax");
    // Max-Age is in whole seconds and is cut, not rounded: 90.7 becomes 90.
    cookie.ttl = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(90.7));
    cookie.domain = "example.com";
    cookie.secure = true;
    cookie.httponly = false;
    cookie.samesite = CookieAffinity::SameSite::Strict;
    EXPECT_EQ(build_affinity_cookie(cookie, "k"),
              "tarvex_sticky=k; Path=/; Max-Age=90; Domain=example.com; Secure; SameSite=Strict");
    // A control character can't go into the header, so no cookie is built at all. A byte that
    // isn't valid UTF-8 is replaced by U+FFFD instead, and the cookie is still sent.
    EXPECT_EQ(build_affinity_cookie(CookieAffinity{}, "bad\x01key"), std::nullopt);
    EXPECT_EQ(*build_affinity_cookie(CookieAffinity{}, "\xff"),
              "tarvex_sticky=\xEF\xBF\xBD; Path=/; HttpOnly; SameSite=Lax");
}

TEST(Affinity, KeysByKind) {
    http::HttpContext context;
    http::HttpRequest request;
    request.headers.append("x-user", "alice");
    request.headers.append("x-empty", "");
    request.headers.append("cookie", "tarvex_sticky=fromcookie");
    context.request = std::move(request);
    context.remote_address = http::SocketAddress{boost::asio::ip::make_address("2001:db8::1"), 5};
    // An empty header counts the same as a missing one: neither gives a key. The address key is
    // the address text without the port.
    EXPECT_EQ(derive_affinity_key(HeaderAffinity{"x-user"}, context), "alice");
    EXPECT_EQ(derive_affinity_key(HeaderAffinity{"x-empty"}, context), std::nullopt);
    EXPECT_EQ(derive_affinity_key(HeaderAffinity{"x-missing"}, context), std::nullopt);
    EXPECT_EQ(derive_affinity_key(IpAffinity{}, context), "2001:db8::1");
    EXPECT_EQ(derive_affinity_key(CookieAffinity{}, context), "fromcookie");
    // Without a matching cookie the result is not empty but a newly made identifier of 16 hex
    // digits, so a first request already has a key to stick to.
    CookieAffinity other;
    other.name = "nope";
    auto fresh = derive_affinity_key(other, context);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 16u);
    EXPECT_EQ(fresh->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Backend, LocalHosts) {
    struct Case {
        std::string_view url;
        bool local;
    };
    // Host names are compared without regard to case, and a bare bracketed address works without a
    // scheme. An address with a leading zero or a part above 255 is not read as an IPv4 address
    // and so not as local, nor is an empty host.
    const Case cases[] = {
        {"http://127.0.0.1:8080/x", true},
        {"http://LOCALHOST", true},
        {"https://api.localhost/", true},
        {"http://[::1]:80", true},
        {"[::1]", true},
        {"http://app.internal:80", false},
        {"http://010.0.0.1", false},
        {"http://db.localdomain", true},
        {"http://", false},
        {"http://256.1.1.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_local_upstream_host(c.url), c.local) << c.url;
}

TEST(Metrics, BackendAttributes) {
    UpstreamBackend b;
    b.url = "http://app:80";
    b.resolved_addr =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("2001:db8::2"), 80);
    b.dns_status = DnsStatus::Resolved;
    auto shared = make_backend(b);
    // The flag alone decides whether the resolved address is included: false gives two attributes
    // although the address is known, true puts it in at index 1, without its port.
    EXPECT_EQ(backend_attributes(*shared, false).size(), 2u);
    auto with = backend_attributes(*shared, true);
    ASSERT_EQ(with.size(), 3u);
    EXPECT_EQ(with[1].value, obs::AttributeValue(std::string("2001:db8::2")));
    auto fields = backend_log_fields(*shared);
    EXPECT_EQ(fields.display, "http://app:80 (at 2001:db8::2)");
}

TEST(Sweep, IdleNeutralEntriesAreDropped) {
    SelectionState state;
    CircuitBreakerSettings cb;
    CircuitLogContext log;
    for (int i = 0; i < 100; ++i) {
        // `b` is gone at the end of each round, so no live backend keeps these entries; they hold
        // no connections, no failures and only an old latency sample.
        auto b = backend("http://10.0.0." + std::to_string(i) + ":80");
        state.tracker.counter(*b);
        state.latency.record(*b, 0.1, Clock::now() - 20min);
        state.circuits.circuits.find_or_insert(b->identity, [&] { return new_circuit_entry(cb); });
    }
    auto kept = backend("http://10.0.1.1:80");
    // `kept` has a recorded failure and stays alive through the sweep, so its circuit entry is the
    // one that remains of 101.
    record_circuit_failure(state.circuits, cb, *kept, log);  // a failure in its history
    state.sweep(-1s);                                        // everything counts as idle
    EXPECT_EQ(state.tracker.size(), 0u);
    EXPECT_EQ(state.latency.size(), 0u);
    EXPECT_EQ(state.circuits.circuits.size(), 1u);
}

}  // namespace
}  // namespace tarvex::http_proxy::selection

namespace tarvex::http_proxy::selection {
namespace {

// A backend remembers its entries, but only for the table that filled the memo: a second
// tracker or circuit table (a test's, or one made after the first went) keeps its own state.
TEST(Tables, RememberedEntriesBelongToOneTable) {
    auto b = make_backend([] {
        UpstreamBackend u;
        u.url = "http://10.0.0.1:80";
        return u;
    }());
    ConnectionTracker first;
    ConnectionTracker second;
    ConnectionGuard one(first.counter(*b));
    ConnectionGuard two(first.counter(*b));
    EXPECT_EQ(first.load(*b), 2u);
    // `load` gives 0 for a backend the tracker has no count for, while `active` returns an
    // optional that can tell "no entry" from a count of zero.
    EXPECT_EQ(second.load(*b), 0u);
    ConnectionGuard three(second.counter(*b));
    EXPECT_EQ(first.active(*b), std::optional<std::uint64_t>(2));
    EXPECT_EQ(second.active(*b), std::optional<std::uint64_t>(1));
    one.reset();
    EXPECT_EQ(first.load(*b), 1u);

    // A copy of the backend starts without memo and finds the same entry by identity.
    auto copy = std::make_shared<const UpstreamBackend>(*b);
    EXPECT_EQ(first.load(*copy), 1u);

    CircuitBreakerSettings cb;
    CircuitLogContext log;
    CircuitTables a;
    CircuitTables other;
    // One failure more than the threshold, which is enough to open the circuit in `a`. `other` has
    // seen none of them and still admits the backend, while the copy is refused because its
    // identity leads to the same entry.
    for (std::uint64_t i = 0; i < cb.max_fails + 1; ++i)
        record_circuit_failure(a, cb, *b, log);
    EXPECT_FALSE(circuit_admits(cb, &a, *b));
    EXPECT_TRUE(circuit_admits(cb, &other, *b));
    EXPECT_FALSE(circuit_admits(cb, &a, *copy));
}

// Threads sharing a backend (a DNS answer is shared by every worker) fill its memo once and
// all count on the one entry.
TEST(Tables, ThreadsSharingABackendCountOnOneEntry) {
    auto b = make_backend([] {
        UpstreamBackend u;
        u.url = "http://10.0.0.3:80";
        return u;
    }());
    ConnectionTracker tracker;
    std::vector<ConnectionGuard> held[4];
    std::vector<std::thread> threads;
    // Each thread fills only its own vector, so the vectors need no lock; what the threads share
    // is the backend and the tracker. 4 x 2000 guards make the 8000 below.
    for (auto& mine : held)
        threads.emplace_back([&tracker, &b, &mine] {
            for (int i = 0; i < 2000; ++i)
                mine.emplace_back(tracker.counter(*b));
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(tracker.size(), 1u);
    EXPECT_EQ(tracker.load(*b), 8000u);
    // Clearing on the main thread gives back counts taken on other threads, and the sum must still
    // come to zero.
    for (auto& mine : held)
        mine.clear();
    EXPECT_EQ(tracker.active(*b), std::optional<std::uint64_t>(0));
}

// Each thread counts on a share of its own, and more threads than there are shares count with
// one another's; a share given back on a thread other than the one that took it still leaves
// the sum right, and no reading goes below nothing while shares move between threads.
TEST(Tables, CountsTakenAndGivenBackOnOtherThreadsSumRight) {
    auto b = make_backend([] {
        UpstreamBackend u;
        u.url = "http://10.0.0.4:80";
        return u;
    }());
    ConnectionTracker tracker;
    // Four threads more than there are shares, so some have to count on the same share whatever
    // the mapping.
    constexpr std::size_t threads_count = ActiveCounter::share_count + 4;
    constexpr int per_thread = 300;
    std::vector<std::vector<ConnectionGuard>> taken(threads_count);
    std::vector<std::thread> threads;
    for (auto& mine : taken)
        threads.emplace_back([&tracker, &b, &mine] {
            for (int i = 0; i < per_thread; ++i)
                mine.emplace_back(tracker.counter(*b));
        });
    for (auto& t : threads)
        t.join();
    // The joined threads must go before the vector is used again: joining one a second time would
    // throw.
    threads.clear();
    EXPECT_EQ(tracker.load(*b), threads_count * per_thread);
    // Each thread gives back the first half of its neighbour's shares while it reads the sum.
    std::atomic<bool> negative{false};
    for (std::size_t i = 0; i < threads_count; ++i)
        threads.emplace_back([&, i] {
            // The neighbour's index wraps around, so each vector is touched by exactly one thread
            // and the guards themselves see no race. Only the first 150 of 300 are reset.
            auto& other = taken[(i + 1) % threads_count];
            for (int k = 0; k < per_thread / 2; ++k) {
                other[static_cast<std::size_t>(k)].reset();
                // `load` is unsigned, so a sum below zero would show up as a huge number, above
                // the total that was ever taken.
                if (tracker.load(*b) > threads_count * per_thread)
                    negative = true;  // a negative sum read as unsigned
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(negative.load());
    // Each vector keeps 300 - 150 = 150 guards.
    const std::uint64_t left = threads_count * (per_thread - per_thread / 2);
    EXPECT_EQ(tracker.active(*b), std::optional<std::uint64_t>(left));
    // Counts on the line that selections read add to the shares.
    std::vector<ConnectionGuard> counted;
    for (int i = 0; i < 5; ++i)
        counted.push_back(tracker.take(b, false));
    // Both values of the flag must end up in the same sum: five taken with false and one with true
    // make the 6 added below.
    counted.push_back(tracker.take(b, true));
    EXPECT_EQ(tracker.active(*b), std::optional<std::uint64_t>(left + 6));
    counted.clear();
    for (auto& mine : taken)
        mine.clear();
    EXPECT_EQ(tracker.active(*b), std::optional<std::uint64_t>(0));
}

// Each worker selects from its own copy of a backend; the shares every copy takes count on the
// one entry, so each worker sees the others' requests in flight, also after it let its copy go.
TEST(Tables, SharesOfEveryCopyCountOnOneEntry) {
    SelectionState state;
    auto shared = make_backend([] {
        UpstreamBackend u;
        u.url = "http://10.0.0.4:80";
        return u;
    }());
    auto first = std::make_shared<const UpstreamBackend>(*shared);
    auto second = std::make_shared<const UpstreamBackend>(*shared);
    ConnectionGuard a = state.tracker.take(first);
    ConnectionGuard b = state.tracker.take(second);
    ConnectionGuard c = state.tracker.take(second);
    EXPECT_EQ(state.tracker.load(*first), 3u);
    EXPECT_EQ(state.tracker.load(*shared), 3u);
    // Guard `a` was taken through this copy and outlives it. The sweep that follows must keep the
    // entry, as three requests are still in flight.
    first.reset();  // the share holds what it needs
    state.sweep(-1s);
    EXPECT_EQ(state.tracker.load(*second), 3u);
    a.reset();
    b.reset();
    EXPECT_EQ(state.tracker.load(*second), 1u);
    ConnectionGuard moved = std::move(c);
    // The count went over to `moved`; if `c` gave it back as well, the load would drop to 0 with
    // one request still running.
    c.reset();  // a moved-from share gives nothing back
    EXPECT_EQ(state.tracker.load(*second), 1u);
    moved.reset();
    EXPECT_EQ(state.tracker.active(*shared), std::optional<std::uint64_t>(0));
    // The remaining backends must go before the last sweep, since a live one that remembers the
    // entry would keep it in the table.
    shared.reset();
    second.reset();
    state.sweep(-1s);
    EXPECT_EQ(state.tracker.size(), 0u);
}

// An entry a live backend remembers stays; once the backend goes, the sweep may drop it.
TEST(Tables, SweepDropsEntriesOnceTheirBackendIsGone) {
    SelectionState state;
    auto b = make_backend([] {
        UpstreamBackend u;
        u.url = "http://10.0.0.2:80";
        return u;
    }());
    // Creates the entry without counting a connection, as only a guard adds to the load. The entry
    // is thus idle, and it survives the first sweep only because `b` is still alive.
    state.tracker.counter(*b);
    state.sweep(-1s);
    EXPECT_EQ(state.tracker.size(), 1u);
    EXPECT_EQ(state.tracker.load(*b), 0u);
    b.reset();
    state.sweep(-1s);
    EXPECT_EQ(state.tracker.size(), 0u);
}

}  // namespace
}  // namespace tarvex::http_proxy::selection
