/*
 * Chooses one backend for a request from a list of candidate positions and counts the request
 * against it. select_backend asks the affinity ring first and the configured algorithm otherwise,
 * removes the choice from the candidates and checks it against the circuit breaker; a refusal
 * leads to another choice until one is admitted or none is left. Load-based choices read the
 * tracker's in-flight counts plus a slow-start penalty, and P2cEwma adds a decayed latency
 * average. Counters, averages, round-robin slots and ring points sit behind atomics or locks,
 * while the random generator belongs to the thread.
 */
#include "modules/http-proxy/selection/balancer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <xxhash.h>

namespace tarvex::http_proxy::selection {

namespace {

constexpr double max_double = std::numeric_limits<double>::max();
constexpr std::uint64_t ring_seed = 0x7461727665787269ULL;  // the same in every process

// n must be at least 1, because n - 1 is the inclusive upper bound and would wrap around for 0.
std::size_t uniform(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(thread_rng());
}

std::uint64_t active_of(const SelectorState& s, const UpstreamBackend& b) {
    return s.tracker->load(b);
}

// In-flight requests plus the slow-start penalty, so a backend whose circuit closed recently looks
// busier than it is. The sum stops at UINT64_MAX instead of wrapping to a small load. The tracker
// must be set.
std::uint64_t load_of(const SelectorState& s, const UpstreamBackend& b) {
    const Duration slow = s.circuit_settings ? s.circuit_settings->slow_start : Duration::zero();
    // The clock is read only when a slow start may apply.
    const std::uint64_t penalty =
        slow > Duration::zero() ? slow_start_penalty(s.circuits, slow, b) : 0;
    const std::uint64_t active = active_of(s, b);
    return active > UINT64_MAX - penalty ? UINT64_MAX : active + penalty;
}

// `c` holds indices into the backends, and `pos` is a position in `c`. The pick functions return
// positions, which select_backend turns back into indices.
const UpstreamBackend& at(const SelectorState& s, const std::vector<std::size_t>& c,
                          std::size_t pos) {
    return *(*s.backends)[c[pos]];
}

std::size_t pick_random(const SelectorState& s, const std::vector<std::size_t>& c) {
    std::uint64_t sum = 0;
    for (std::size_t pos = 0; pos < c.size(); ++pos)
        sum += at(s, c, pos).weight;
    // With only zero weights there is nothing to draw in proportion to, so the candidates become
    // equally likely.
    if (sum == 0)
        return uniform(c.size());
    // Each candidate owns as many values of r as its weight. With weights 1 and 3, r runs from 0
    // to 3: 0 gives the first, 1 to 3 give the second. A weight of 0 adds nothing to the running
    // sum and is never hit.
    const std::uint64_t r = std::uniform_int_distribution<std::uint64_t>(0, sum - 1)(thread_rng());
    std::uint64_t running = 0;
    for (std::size_t pos = 0; pos < c.size(); ++pos) {
        running += at(s, c, pos).weight;
        if (running > r)
            return pos;
    }
    return c.size() - 1;
}

// Finds the lowest load per unit of weight in one pass, with ties broken at random. Candidates of
// weight 0 are skipped; if all have it, or there is no tracker, position 0 is the answer.
std::size_t pick_least_conn(const SelectorState& s, const std::vector<std::size_t>& c) {
    if (!s.tracker)
        return 0;
    std::optional<std::size_t> best;
    std::uint64_t best_load = 0;
    std::uint64_t best_weight = 0;
    std::uint64_t ties = 0;
    for (std::size_t pos = 0; pos < c.size(); ++pos) {
        const UpstreamBackend& b = at(s, c, pos);
        if (b.weight == 0)
            continue;
        const std::uint64_t load = load_of(s, b);
        if (!best) {
            best = pos;
            best_load = load;
            best_weight = b.weight;
            ties = 1;
            continue;
        }
        // Compares load / weight by cross-multiplying, which avoids rounding and division; 128
        // bits hold the product of a 64-bit load and a 32-bit weight. With a best of load 3,
        // weight 1, a candidate of load 4, weight 2 gives 4 < 6 and takes over.
        const unsigned __int128 lhs = static_cast<unsigned __int128>(load) * best_weight;
        const unsigned __int128 rhs = static_cast<unsigned __int128>(best_load) * b.weight;
        if (lhs < rhs) {
            best = pos;
            best_load = load;
            best_weight = b.weight;
            ties = 1;
        } else if (lhs == rhs) {
            ++ties;
            // The k-th tied candidate replaces the current one with probability 1/k, which leaves
            // all k equally likely without storing them: the second wins half the time, the third
            // a third of the time.
            if (std::uniform_int_distribution<std::uint64_t>(0, ties - 1)(thread_rng()) == 0) {
                best = pos;
                best_load = load;
                best_weight = b.weight;
            }
        }
    }
    return best.value_or(0);
}

// Two different positions, each pair equally likely; n must be at least 2. The second draw covers
// one value fewer and steps over the first: with n = 3 and a = 1, a draw of 0 stays 0 and a draw
// of 1 becomes 2.
std::pair<std::size_t, std::size_t> two_positions(std::size_t n) {
    const std::size_t a = uniform(n);
    std::size_t b = uniform(n - 1);
    if (b >= a)
        ++b;
    return {a, b};
}

// Used for the reported scores only; the choice itself compares exact products. Weight 0 gives the
// worst score instead of a division by zero.
double ratio(std::uint64_t load, std::uint32_t weight) {
    return weight == 0 ? max_double : static_cast<double>(load) / weight;
}

}  // namespace

std::mt19937_64& thread_rng() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng;
}

// Threads are dealt slots in turn when they first come here, and a thread uses the same slot in
// every counter. Once there are more threads than shares, some share a slot, so the shares have to
// stay atomic.
std::atomic<std::int64_t>& ActiveCounter::own_share() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine =
        next.fetch_add(1, std::memory_order_relaxed) % share_count;
    return shares[mine].active;
}

// Creates the counter on first use and stamps it as just used, which protects a new entry with no
// requests yet from the next sweep.
std::shared_ptr<ActiveCounter> ConnectionTracker::counter(const UpstreamBackend& backend) {
    auto c = table_
                 .find_or_insert(backend.identity, backend.active_memo,
                                 [] { return std::make_shared<ActiveCounter>(); })
                 .first;
    touch_stamp(c->touched);
    return c;
}

ConnectionGuard ConnectionTracker::take(const SharedBackend& backend, bool spread) {
    // The remembered entry lives as long as the backend's memo, so holding the backend keeps it.
    if (ActiveCounter* c = table_.remembered(backend->active_memo)) {
        touch_stamp(c->touched);
        return ConnectionGuard(c, backend, spread);
    }
    return ConnectionGuard(counter(*backend), spread);
}

// Creates a missing counter, so later calls can find it through the backend's memo; active() below
// only looks and reports none for a backend without a counter.
std::uint64_t ConnectionTracker::load(const UpstreamBackend& backend) {
    if (const ActiveCounter* c = table_.remembered(backend.active_memo))
        return c->load();
    return counter(backend)->load();
}

std::optional<std::uint64_t> ConnectionTracker::active(const UpstreamBackend& backend) const {
    if (const ActiveCounter* c = table_.remembered(backend.active_memo))
        return c->load();
    auto c = table_.find(backend.identity);
    if (!c)
        return std::nullopt;
    return c->load();
}

void ConnectionTracker::sweep(Clock::duration idle) {
    const auto cutoff = (Clock::now() - idle).time_since_epoch().count();
    // Both conditions are needed: a request running longer than the idle time keeps its counter
    // alive, and a counter at zero stays until its last use is old enough.
    table_.remove_if(
        [&](const ActiveCounter& c) { return c.load() == 0 && c.touched.load() < cutoff; });
}

void LatencyTable::record(const UpstreamBackend& backend, double x, Clock::time_point now) {
    // One NaN or infinite sample would stay in the average for good, as each new value is computed
    // from the old one.
    if (std::isnan(x) || std::isinf(x) || x < 0)
        return;
    auto [entry, created] =
        table_.find_or_insert(backend.identity, [] { return std::make_shared<BackendLatency>(); });
    std::lock_guard lock(entry->mutex);
    const std::uint64_t n = entry->samples;
    // The first ten samples form a plain mean, so that the first one does not dominate: 0.2 then
    // 0.4 gives (0.4 + 0.2 * 1) / 2 = 0.3. From the eleventh on, a new sample weighs 30 percent:
    // an average of 1.0 and a sample of 2.0 give 1.3.
    if (n == 0)
        entry->average = x;
    else if (n < 10)
        entry->average = (x + entry->average * static_cast<double>(n)) / static_cast<double>(n + 1);
    else
        entry->average = 0.7 * entry->average + 0.3 * x;
    entry->samples = n + 1;
    entry->last_update = now;
}

std::optional<double> LatencyTable::decayed(const UpstreamBackend& backend,
                                            Clock::time_point now) const {
    auto entry = table_.find(backend.identity);
    if (!entry)
        return std::nullopt;
    std::lock_guard lock(entry->mutex);
    if (entry->samples == 0)
        return std::nullopt;
    // `now` may have been read before another thread recorded a sample; such an age counts as 0,
    // since a negative one would raise the average.
    const double age = now > entry->last_update
                           ? std::chrono::duration<double>(now - entry->last_update).count()
                           : 0.0;
    // Falls to about 37 percent after 5 seconds without a sample. A backend that was slow once
    // therefore looks better with time and gets chosen again, instead of being avoided on old
    // evidence.
    return entry->average * std::exp(-age / 5.0);
}

std::optional<double> LatencyTable::average(const UpstreamBackend& backend) const {
    auto entry = table_.find(backend.identity);
    if (!entry)
        return std::nullopt;
    std::lock_guard lock(entry->mutex);
    return entry->average;
}

std::uint64_t LatencyTable::samples(const UpstreamBackend& backend) const {
    auto entry = table_.find(backend.identity);
    if (!entry)
        return 0;
    std::lock_guard lock(entry->mutex);
    return entry->samples;
}

void LatencyTable::sweep(Clock::duration idle) {
    const auto cutoff = Clock::now() - idle;
    table_.remove_if([&](const BackendLatency& e) { return e.last_update < cutoff; });
}

// Makes the block for `count` slots current. The size is checked again under the mutex because
// another thread may have switched while this one waited.
RoundRobinState::Slots* RoundRobinState::resize(std::size_t count) {
    std::lock_guard lock(resize_mutex_);
    Slots* from = current_.load(std::memory_order_acquire);
    if (from && from->size == count)
        return from;
    // Blocks of earlier sizes stay in blocks_, so a pick still running on the old one keeps valid
    // memory, and a size that returns reuses its block.
    Slots* to = nullptr;
    for (const auto& block : blocks_)
        if (block->size == count)
            to = block.get();
    if (!to)
        to = blocks_.emplace_back(std::make_unique<Slots>(count)).get();
    // Slots belong to positions: the first ones carry over, new ones start at 0.
    const std::size_t kept = from ? std::min(from->size, count) : 0;
    for (std::size_t i = 0; i < count; ++i)
        to->values[i].store(i < kept ? from->values[i].load(std::memory_order_relaxed) : 0,
                            std::memory_order_relaxed);
    // Published after the slots are filled; the release pairs with the acquire load in pick, so a
    // thread that sees the block sees its values too.
    current_.store(to, std::memory_order_release);
    return to;
}

// Smooth weighted round robin: every slot gains its weight, the highest wins and pays back the
// total. With weights 2 and 1 the slots go 2,1 (first wins, leaving -1,1), then 1,2 (second wins,
// leaving 1,-1), then 3,0 (first wins, leaving 0,0), so heavy backends are spread out rather than
// picked in a row.
std::size_t RoundRobinState::pick(std::span<const std::uint32_t> weights) {
    if (weights.empty())
        return 0;
    Slots* slots = current_.load(std::memory_order_acquire);
    if (!slots || slots->size != weights.size())
        slots = resize(weights.size());
    std::int64_t total = 0;
    std::size_t best = 0;
    std::int64_t best_value = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        // Weights above 100 count as 100, so 300 and 100 share evenly.
        const std::int64_t w = std::min<std::uint32_t>(weights[i], 100);
        total += w;
        // Each update is atomic, but the round as a whole is not: concurrent picks may see each
        // other's additions. Working with add and subtract instead of plain stores keeps any of
        // them from being lost.
        const std::int64_t value = slots->values[i].fetch_add(w, std::memory_order_relaxed) + w;
        if (i == 0 || value > best_value) {
            best = i;
            best_value = value;
        }
    }
    slots->values[best].fetch_sub(total, std::memory_order_relaxed);
    return best;
}

std::uint64_t ring_hash(std::string_view text) {
    return XXH3_64bits_withSeed(text.data(), text.size(), ring_seed);
}

std::size_t AffinityRing::points() const {
    std::shared_lock lock(mutex_);
    return points_.size();
}

// Consistent hashing: a key goes to the owner of the first point at or after its hash, so
// excluding a backend moves only the keys that led to it. Returns an index into `backends`, or
// none if there are no points or every owner is excluded.
std::optional<std::size_t> AffinityRing::lookup(std::string_view key,
                                                const std::vector<SharedBackend>& backends,
                                                const std::vector<bool>& excluded) {
    if (backends.empty())
        return std::nullopt;
    // Depends on the order as well as the values: weights 1,2 give 1 * 31 + 2 = 33, while 2,1 give
    // 63. Order matters because points store positions in the list.
    std::uint64_t fingerprint = 0;
    for (const SharedBackend& b : backends)
        fingerprint = fingerprint * 31 + b->weight;
    auto current = [&] {
        return built_ && count_ == backends.size() && fingerprint_ == fingerprint;
    };
    std::shared_lock lock(mutex_);
    if (!current()) {
        // A shared lock can't be upgraded, so it is released first. Another thread may rebuild the
        // ring in between, hence the second check under the exclusive lock.
        lock.unlock();
        {
            std::unique_lock write(mutex_);
            if (!current()) {
                points_.clear();
                std::string text;
                for (std::size_t i = 0; i < backends.size(); ++i) {
                    // 160 points per unit of weight, capped at 100 units: weight 1 gives 160
                    // points, weight 250 gives 16000, and weight 0 gives none, so affinity never
                    // leads there.
                    const std::uint32_t n = std::min<std::uint32_t>(backends[i]->weight, 100) * 160;
                    for (std::uint32_t j = 0; j < n; ++j) {
                        text = backends[i]->url;
                        text += '#';
                        text += std::to_string(j);
                        points_.emplace_back(ring_hash(text), static_cast<std::uint32_t>(i));
                    }
                }
                // The binary search below relies on this order.
                std::sort(points_.begin(), points_.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
                count_ = backends.size();
                fingerprint_ = fingerprint;
                built_ = true;
            }
        }
        lock.lock();
    }
    if (points_.empty())
        return std::nullopt;
    const std::uint64_t h = ring_hash(key);
    const auto it = std::lower_bound(points_.begin(), points_.end(), h,
                                     [](const auto& p, std::uint64_t v) { return p.first < v; });
    const std::size_t g = static_cast<std::size_t>(it - points_.begin());
    const bool any_excluded = std::find(excluded.begin(), excluded.end(), true) != excluded.end();
    // A hash beyond the last point gives g == size and wraps around to the first.
    if (!any_excluded)
        return points_[g == points_.size() ? 0 : g].second;
    auto is_excluded = [&](std::uint32_t i) { return i < excluded.size() && excluded[i]; };
    // Walks on from the key's place to the end, then from the start back to it, so each point is
    // looked at once and the nearest allowed owner wins.
    for (std::size_t k = g; k < points_.size(); ++k)
        if (!is_excluded(points_[k].second))
            return points_[k].second;
    for (std::size_t k = 0; k < g; ++k)
        if (!is_excluded(points_[k].second))
            return points_[k].second;
    return std::nullopt;
}

// Extra load for a backend whose circuit closed less than `slow_start` ago, shrinking linearly to
// 0. Without tables, an entry or a closing time there is none.
std::uint64_t slow_start_penalty(const CircuitTables* circuits, Duration slow_start,
                                 const UpstreamBackend& backend, Clock::time_point now) {
    if (!circuits || slow_start <= Duration::zero())
        return 0;
    auto entry = circuits->circuits.find(backend.identity, backend.circuit_memo);
    if (!entry)
        return 0;
    std::optional<Clock::time_point> closed;
    {
        std::lock_guard lock(entry->mutex);
        closed = entry->closed_at;
    }
    if (!closed)
        return 0;
    const auto elapsed = now > *closed ? now - *closed : Clock::duration::zero();
    if (elapsed >= slow_start)
        return 0;
    const double fraction = std::chrono::duration<double>(elapsed).count() /
                            std::chrono::duration<double>(slow_start).count();
    // Ten requests per unit of weight at the moment of closing: weight 2, halfway through the slow
    // start, gives 2 * 10 * 0.5 = 10. Scaling by weight makes the penalty per unit of weight the
    // same for all backends.
    const double penalty = static_cast<double>(backend.weight) * 10.0 * (1.0 - fraction);
    if (!(penalty > 0))
        return 0;
    // Converting a double too large for the integer type is undefined, so the value is capped
    // first. The conversion below drops the fraction.
    if (penalty >= 18446744073709551615.0)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(penalty);
}

// Lower is better. Two active requests, no penalty and no latency record give 2 * 0.5 + 0.1 = 1.1,
// or 0.55 at weight 2.
double p2c_ewma_score(const SelectorState& s, const UpstreamBackend& b, Clock::time_point now) {
    if (b.weight == 0)
        return max_double;
    const double active = s.tracker ? static_cast<double>(active_of(s, b)) : 0.0;
    const Duration slow = s.circuit_settings ? s.circuit_settings->slow_start : Duration::zero();
    const double penalty = static_cast<double>(slow_start_penalty(s.circuits, slow, b, now));
    double latency = 0.1;
    if (s.latency)
        if (auto d = s.latency->decayed(b, now))
            latency = *d;
    double numerator = (active + penalty) * 0.5 + latency;
    if (!std::isfinite(numerator))
        numerator = max_double;
    return numerator / b.weight;
}

// Uses up `c` and marks each choice in `excluded`, so neither can offer the same backend again,
// even in a later call with the same lists. Refused backends gather in the state until a choice is
// admitted, whose outcome then takes them along; if none is admitted they stay there for the
// caller.
std::optional<SelectionOutcome> select_backend(SelectorState& s, std::vector<std::size_t>& c,
                                               AffinityPick& pick, std::vector<bool>& excluded) {
    if (c.empty())
        return std::nullopt;
    CandidateScores scores;
    const auto& backends = *s.backends;
    // Whether this choice reads the in-flight counts: its request then counts on the line the
    // choosing reads, and the others on lines of their threads'.
    const bool reads_counts = c.size() > 1 && (s.algorithm == LoadBalancingAlgorithm::LeastConn ||
                                               s.algorithm == LoadBalancingAlgorithm::TwoRandom ||
                                               s.algorithm == LoadBalancingAlgorithm::P2cEwma);
    if (excluded.size() < backends.size())
        excluded.resize(backends.size(), false);
    for (;;) {
        std::optional<std::size_t> pos;
        bool by_affinity = false;
        // An answer of none is kept as well: `computed` stays true and later rounds go straight to
        // the algorithm.
        if (!pick.computed && s.affinity_key && s.ring) {
            pick.index = s.ring->lookup(*s.affinity_key, backends, excluded);
            pick.computed = true;
        }
        if (pick.computed && pick.index) {
            const std::size_t want = *pick.index;
            // An untouched list often has index and position equal. Removals break that: taking 1
            // out of 0,1,2,3 leaves 0,3,2, where index 3 sits at position 1 and only the scan
            // finds it.
            if (want < c.size() && c[want] == want) {
                pos = want;
            } else {
                for (std::size_t k = 0; k < c.size(); ++k)
                    if (c[k] == want) {
                        pos = k;
                        break;
                    }
            }
            by_affinity = pos.has_value();
        }
        // Also reached when the ring named a backend that is not among the candidates. With a
        // single one left the algorithm is skipped, which two_positions depends on.
        if (!pos) {
            if (c.size() == 1) {
                pos = 0;
            } else {
                switch (s.algorithm) {
                    case LoadBalancingAlgorithm::Random:
                        pos = pick_random(s, c);
                        break;
                    case LoadBalancingAlgorithm::RoundRobin: {
                        // The weights of a usual candidate list fit on the stack.
                        constexpr std::size_t on_stack = 32;
                        std::array<std::uint32_t, on_stack> few;
                        std::vector<std::uint32_t> many;
                        std::span<std::uint32_t> weights;
                        if (c.size() <= on_stack) {
                            weights = std::span<std::uint32_t>(few.data(), c.size());
                        } else {
                            many.resize(c.size());
                            weights = many;
                        }
                        for (std::size_t k = 0; k < c.size(); ++k)
                            weights[k] = at(s, c, k).weight;
                        pos = s.round_robin ? s.round_robin->pick(weights) : 0;
                        break;
                    }
                    case LoadBalancingAlgorithm::LeastConn:
                        pos = pick_least_conn(s, c);
                        break;
                    case LoadBalancingAlgorithm::TwoRandom: {
                        auto [a, b] = two_positions(c.size());
                        if (!s.tracker) {
                            pos = a;
                            scores.clear();
                            break;
                        }
                        const UpstreamBackend& ba = at(s, c, a);
                        const UpstreamBackend& bb = at(s, c, b);
                        const std::uint64_t la = load_of(s, ba);
                        const std::uint64_t lb = load_of(s, bb);
                        const unsigned __int128 lhs =
                            static_cast<unsigned __int128>(ba.weight) * lb;
                        const unsigned __int128 rhs =
                            static_cast<unsigned __int128>(la) * bb.weight;
                        // lhs >= rhs says that a's load per weight is no higher than b's: loads 4
                        // and 3 with weights 2 and 1 give 6 >= 4, so a wins. A backend of weight 0
                        // loses to any other; if both have it, b is taken.
                        const bool choose_a =
                            (ba.weight != 0 && lhs >= rhs) || (bb.weight == 0 && ba.weight != 0);
                        const double sa = ratio(la, ba.weight);
                        const double sb = ratio(lb, bb.weight);
                        pos = choose_a ? a : b;
                        scores = choose_a ? CandidateScores{sa, sb} : CandidateScores{sb, sa};
                        break;
                    }
                    case LoadBalancingAlgorithm::P2cEwma: {
                        auto [a, b] = two_positions(c.size());
                        if (!s.tracker) {
                            pos = a;
                            scores.clear();
                            break;
                        }
                        const auto now = Clock::now();
                        const double sa = p2c_ewma_score(s, at(s, c, a), now);
                        const double sb = p2c_ewma_score(s, at(s, c, b), now);
                        pos = sa <= sb ? a : b;
                        scores = sa <= sb ? CandidateScores{sa, sb} : CandidateScores{sb, sa};
                        break;
                    }
                }
            }
        }
        const std::size_t index = c[*pos];
        // The last candidate fills the gap, which avoids shifting the rest but changes their
        // order.
        c[*pos] = c.back();
        c.pop_back();
        excluded[index] = true;
        SharedBackend backend = backends[index];
        // The ring's answer is used up. If this backend is refused, the next round asks again with
        // it excluded and gets the key's next owner, so the same key keeps leading to the same
        // fallback.
        if (by_affinity)
            pick = AffinityPick{};

        bool admitted = circuit_admits(*s.circuit_settings, s.circuits, *backend);
        // A remembered entry is read without taking a count of it: every worker picks backends
        // on every request, and a count shared by all would bounce between their cores.
        std::shared_ptr<CircuitEntry> held;
        CircuitEntry* entry = nullptr;
        const bool breaker = s.circuit_settings->enabled && s.circuits;
        if (admitted && breaker) {
            entry = s.circuits->circuits.remembered(backend->circuit_memo);
            if (!entry) {
                auto [e, created] = s.circuits->circuits.find_or_insert(
                    backend->identity, backend->circuit_memo,
                    [&] { return new_circuit_entry(*s.circuit_settings); });
                held = std::move(e);
                entry = held.get();
                if (created)
                    s.changed.insert(changed_backend_key(*backend, s.log.metrics_resolved_ip));
            }
            entry->touch();
            switch (entry->state.load()) {
                case 0:
                    break;
                case 1: {
                    bool over = false;
                    {
                        std::lock_guard lock(entry->mutex);
                        const auto now = Clock::now();
                        // An open circuit without an opening time starts its open period now
                        // instead of being treated as expired.
                        if (!entry->opened_at)
                            entry->opened_at = now;
                        over = now - *entry->opened_at >= s.circuit_settings->open_duration;
                    }
                    if (over)
                        circuit_enter_half_open(*s.circuits, *s.circuit_settings, *backend, *entry,
                                                s.log);
                    else
                        admitted = false;
                    break;
                }
                case 2:
                    // The exchange lets a single request through as the trial: whoever finds the
                    // flag false sets it and goes on, the others are refused.
                    admitted = !entry->trial_in_flight.exchange(true);
                    break;
                default:
                    admitted = false;
            }
        }
        if (!admitted) {
            // circuit_admits refused before the entry was looked up, so it is fetched now, without
            // creating one, to tell an open circuit from an overloaded backend.
            if (breaker && !entry) {
                held = s.circuits->circuits.find(backend->identity, backend->circuit_memo);
                entry = held.get();
            }
            if (breaker && entry && entry->state.load() == 1)
                s.circuit_open.push_back(std::move(backend));
            else
                s.overloaded.push_back(std::move(backend));
            if (c.empty())
                return std::nullopt;
            continue;
        }
        s.tried.insert(backend);
        SelectionOutcome out;
        // Counted before returning, so other threads choosing meanwhile already see this request.
        // Algorithms that read the counts pass spread as false.
        if (s.tracker)
            out.guard.emplace(s.tracker->take(backend, !reads_counts));
        out.scores = std::move(scores);
        out.already_tried = std::move(s.already_tried);
        out.circuit_open = std::move(s.circuit_open);
        out.overloaded = std::move(s.overloaded);
        s.already_tried.clear();
        s.circuit_open.clear();
        s.overloaded.clear();
        out.backend = std::move(backend);
        return out;
    }
}

}  // namespace tarvex::http_proxy::selection
