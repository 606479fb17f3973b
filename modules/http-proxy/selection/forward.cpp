/*
 * Forwards one request to an upstream backend and keeps the state that selection shares between
 * requests. The definitions are first resolved to a backend list; then an outer loop selects a
 * backend and an inner loop makes the attempts on it, retrying the same backend before it goes
 * back for another. Results feed the circuits, latencies and retry budget, and the outcome object
 * collects what happened on the way. Balancers and budgets belong to a configuration and last for
 * one generation, with a small per-thread memory in front of their locked maps. Backends that come
 * from DNS answers are listed so that their state can be dropped when idle or too many.
 */
#include "modules/http-proxy/selection/forward.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http-client/pool.hpp"
#include "modules/http-proxy/selection/affinity.hpp"
#include "modules/http-proxy/selection/dns_resolution.hpp"
#include "modules/http-proxy/selection/health_checks.hpp"
#include "modules/http-proxy/selection/upstream_metrics.hpp"
#include "types/http/trace_context.hpp"

namespace tarvex::http_proxy::selection {

namespace asio = boost::asio;
using http_client::UpstreamError;

// Lists a backend on first sight and stamps it on each use. True is returned only for a new record
// that takes the table over its cap, so requests to known backends do not start a clean-up.
bool TransientBackends::note(const UpstreamBackend& backend) {
    auto [record, made] = table_.find_or_insert(backend.identity, backend.transient_memo, [&] {
        auto r = std::make_shared<Record>();
        std::string& prefix = r->pool_prefix;
        prefix.append(backend.url).push_back('|');
        if (backend.unix_path)
            prefix.append(*backend.unix_path);
        prefix.push_back('|');
        if (backend.resolved_addr) {
            prefix.append(address_text(*backend.resolved_addr)).push_back(':');
            prefix.append(std::to_string(backend.resolved_addr->port()));
        }
        prefix.push_back('|');
        return r;
    });
    touch_stamp(record->touched);
    return made && table_.size_hint() > transient_backend_cap;
}

namespace {

// The few entries of one map this thread used last in the current generation: every request
// asks for its configuration's balancer (and budget), and the lock of the process-wide map,
// taken by every worker, costs more than the look here.
template <typename V>
struct RecentEntries {
    static constexpr std::size_t size = 4;
    // State and configuration are compared as bare addresses, which a later object may reuse; the
    // generation tells such cases apart. The value is shared, so an old balancer may live on here
    // after a reset, until its entry is overwritten.
    struct Entry {
        const SelectionState* state = nullptr;
        const void* configuration = nullptr;
        std::uint64_t generation = 0;
        std::shared_ptr<V> value;
    };
    std::array<Entry, size> entries;
    std::size_t next = 0;

    std::shared_ptr<V> find(const SelectionState* state, const void* configuration,
                            std::uint64_t generation) const {
        for (const Entry& e : entries)
            if (e.value && e.state == state && e.configuration == configuration &&
                e.generation == generation)
                return e.value;
        return nullptr;
    }
    void add(const SelectionState* state, const void* configuration, std::uint64_t generation,
             std::shared_ptr<V> value) {
        // Replaces in turn: after four entries the fifth overwrites the first. Callers add only
        // after find() missed, so an entry that still matches is not stored twice.
        entries[next] = Entry{state, configuration, generation, std::move(value)};
        next = (next + 1) % size;
    }
};

}  // namespace

// The sequence is shared by all states of the process, so even two states at the same address, one
// after the other, never have a generation in common. Relaxed order is enough because only the
// uniqueness of the number counts.
std::uint64_t SelectionState::next_generation() noexcept {
    static std::atomic<std::uint64_t> sequence{1};
    return sequence.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<LoadBalancerState> SelectionState::balancer(const void* configuration) {
    thread_local RecentEntries<LoadBalancerState> recent;
    // Read before the map is locked. If a reset falls in between, the new slot is remembered under
    // the old number, so the next call misses it here and finds the same slot in the map; the
    // reverse order could not be told from a current entry.
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (auto found = recent.find(this, configuration, generation))
        return found;
    std::lock_guard lock(mutex_);
    auto& slot = balancers_[configuration];
    if (!slot)
        slot = std::make_shared<LoadBalancerState>();
    recent.add(this, configuration, generation, slot);
    return slot;
}

// The settings count only when the budget is first made. Later calls for the same configuration in
// the same generation get the existing budget, whatever settings they pass.
std::shared_ptr<RetryBudget> SelectionState::budget(const void* configuration,
                                                    const RetryBudgetSettings& settings) {
    thread_local RecentEntries<RetryBudget> recent;
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (auto found = recent.find(this, configuration, generation))
        return found;
    std::lock_guard lock(mutex_);
    auto& slot = budgets_[configuration];
    if (!slot)
        slot = std::make_shared<RetryBudget>(settings);
    recent.add(this, configuration, generation, slot);
    return slot;
}

// Starts a new generation: balancers, budgets and health are made anew, while the circuits,
// in-flight counts and latencies are not cleared here and carry over.
void SelectionState::reset_generation() {
    abort_health_checks();
    std::lock_guard lock(mutex_);
    balancers_.clear();
    budgets_.clear();
    // Published after the maps are cleared and while the lock is held. A thread that already reads
    // the new number waits for the lock and finds the emptied maps, so it cannot remember an old
    // balancer as a new one.
    generation_.store(next_generation(), std::memory_order_release);
    health.clear();
}

void SelectionState::sweep(Clock::duration idle) {
    sweep_circuit_tables(circuits, idle);
    tracker.sweep(idle);
    latency.sweep(idle);
}

void SelectionState::note_transient(const UpstreamBackend& backend) {
    // The flag is touched only when note() asks for a clean-up, and its old value lets one caller
    // through, so many new backends at once post a single task.
    if (!transient.note(backend) || forget_posted_.exchange(true))
        return;
    auto executor = selection_background_executor();
    if (!executor) {
        // Without an executor nothing was posted, so the flag is given back; otherwise no later
        // backend could ask again.
        forget_posted_.store(false);
        return;
    }
    asio::post(*executor, [this] {
        // Cleared before the work, so a backend that arrives during the clean-up can post the next
        // one.
        forget_posted_.store(false);
        // Trims to seven eighths of the cap: a cap of 800 would go down to 700. The room left
        // keeps the next new backend from starting another pass at once.
        forget_transient(Clock::now(), transient_backend_idle,
                         transient_backend_cap - transient_backend_cap / 8);
    });
}

// Drops the state of transient backends that were idle too long, and beyond that the least
// recently used ones until the list fits the cap. Backends still in use are passed over, so the
// list may stay above the cap after a run.
void SelectionState::forget_transient(Clock::time_point now, Clock::duration idle,
                                      std::size_t cap) {
    struct Candidate {
        Clock::rep touched;
        std::string identity;
        std::string pool_prefix;
    };
    // The entries are copied out first, so that the sorting and the erasing happen after the walk
    // over the table has ended.
    std::vector<Candidate> candidates;
    transient.table_.for_each([&](const std::string& identity, const TransientBackends::Record& r) {
        candidates.push_back({r.touched.load(std::memory_order_relaxed), identity, r.pool_prefix});
    });
    if (candidates.empty())
        return;
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.touched < b.touched; });
    // The backends some worker's pool holds a connection or a lease of.
    std::unordered_set<std::string> pooled;
    for (const http_client::PoolStatisticsEntry& e : http_client::pool_statistics()) {
        if (e.idle == 0 && e.outstanding == 0)
            continue;
        // Finds the third bar and keeps the text up to and including it, which is the form of
        // pool_prefix; whatever the pool appends after it is cut off. A name with fewer than three
        // bars leaves npos and is ignored.
        std::size_t end = std::string::npos;
        for (std::size_t bars = 0, from = 0; bars < 3; ++bars, from = end + 1)
            if ((end = e.backend.find('|', from)) == std::string::npos)
                break;
        if (end != std::string::npos)
            pooled.insert(e.backend.substr(0, end + 1));
    }
    const Clock::rep cutoff = (now - idle).time_since_epoch().count();
    // With 1000 candidates and a cap of 900, 100 must go even if they were used recently.
    std::size_t excess = candidates.size() > cap ? candidates.size() - cap : 0;
    for (const Candidate& c : candidates) {
        // The list runs from oldest to newest, so once nothing is in excess, the first entry used
        // since the cutoff means that the rest are recent too.
        if (c.touched >= cutoff && excess == 0)
            break;
        // A pooled connection or a health check still refers to the backend. Skipping it leaves
        // the excess as it is, so a newer backend may have to go in its place.
        if (pooled.contains(c.pool_prefix) || health.find_identity(c.identity))
            continue;
        // An entry goes only when nothing holds it; a request (or a backend this thread still
        // remembers) holds its in-flight and circuit entries, so the first that stays keeps
        // the others, and the backend stays listed for the next sweep.
        if (!tracker.erase_unused(c.identity) || !circuits.circuits.erase_unused(c.identity) ||
            !circuits.flapping.erase_unused(c.identity) || !latency.erase_unused(c.identity))
            continue;
        // The listing is erased last, since a backend without one would not be found by a later
        // sweep. Only a real removal lowers the excess.
        if (transient.table_.erase_unused(c.identity) && excess > 0)
            --excess;
    }
}

SelectionState& selection_state() {
    static SelectionState state;
    return state;
}

// Adds up to a quarter of the interval at random, so requests that failed together do not all
// return together: 200 ms gives a pause of 200 to 250 ms. Below 4 ms the quarter rounds to zero
// and no jitter is added. Zero or negative intervals give zero, and the caller then skips the
// timer.
Clock::duration retry_pause(Duration interval) {
    if (interval <= Duration::zero())
        return Clock::duration::zero();
    const auto m = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
    std::int64_t jitter = 0;
    if (m > 0)
        jitter = std::uniform_int_distribution<std::int64_t>(0, m / 4)(thread_rng());
    return std::chrono::duration_cast<Clock::duration>(interval) +
           std::chrono::milliseconds(jitter);
}

namespace {

// This thread's backend list for upstreams that each stand for one fixed backend: the list is the
// same for every request of the block, so a request shares it instead of building it. The lists
// sit in a small table indexed by the first backend's address; an entry holds the definitions'
// backends it was made from and answers only for exactly those, so a new configuration never
// gets an old list, and a collision only makes the list again.
std::shared_ptr<const std::vector<SharedBackend>> fixed_backends(
    const std::vector<UpstreamDefinition>& definitions) {
    // Holding the sources keeps their addresses from being reused, so equal pointers really mean
    // the same backends. Without that, a new backend at an old address could match a stale list.
    struct Entry {
        std::vector<SharedBackend> sources;
        std::shared_ptr<const std::vector<SharedBackend>> local;
    };
    thread_local std::array<Entry, 64> table;
    if (definitions.empty() || !definitions.front().fixed_backend)
        return nullptr;
    // Allocations are aligned, so the address's low bits say nothing: the product's top bits do.
    const auto address = reinterpret_cast<std::uintptr_t>(definitions.front().fixed_backend.get());
    // A shift by 58 leaves the top six bits, an index from 0 to 63. The shift and the table size
    // belong together and must change together.
    Entry& e = table[(address * 0x9E3779B97F4A7C15ULL) >> 58];
    if (e.local && e.sources.size() == definitions.size()) {
        bool same = true;
        for (std::size_t i = 0; i < definitions.size() && same; ++i)
            same = e.sources[i] == definitions[i].fixed_backend;
        if (same)
            return e.local;
    }
    // One definition without a fixed backend rules out the shared list, and the caller then
    // resolves the definitions one by one.
    if (!std::all_of(definitions.begin(), definitions.end(),
                     [](const UpstreamDefinition& d) { return d.fixed_backend != nullptr; }))
        return nullptr;
    std::vector<SharedBackend> sources;
    sources.reserve(definitions.size());
    auto local = std::make_shared<std::vector<SharedBackend>>();
    local->reserve(definitions.size());
    for (const UpstreamDefinition& d : definitions) {
        sources.push_back(d.fixed_backend);
        // Copies are appended in the order of the definitions, so the list has the same order as
        // one built by the caller's own loop.
        local->push_back(thread_copy(d.fixed_backend));
    }
    e.sources = std::move(sources);
    // Callers hold the list through a shared pointer, so replacing the entry after a collision
    // does not pull it away from a request that is suspended in the middle of an attempt.
    e.local = std::move(local);
    return e.local;
}

// `excluded` has one flag for each backend of the request, and `candidates` holds the indexes of
// those left. Both are refilled at the start of a pass, so nothing carries over from the last one.
struct SelectionScratch {
    std::vector<bool> excluded;
    std::vector<std::size_t> candidates;
};

SelectionScratch& selection_scratch() {
    thread_local SelectionScratch scratch;
    return scratch;
}

std::string_view status_text(std::uint16_t status) {
    switch (status) {
        case 503:
            return "Service unavailable";
        case 504:
            return "Gateway timeout";
        default:
            return "Bad gateway";
    }
}

// Empties the source as well as moving from it, because the selector's lists live on into the next
// pass and would otherwise be reported twice.
void append(std::vector<SharedBackend>& to, std::vector<SharedBackend>& from) {
    for (auto& b : from)
        to.push_back(std::move(b));
    from.clear();
}

// The chosen backend and its state, for the stage's span: only spans read these, so nothing is
// built when the request's spans are not exported.
void set_backend_attributes(http::HttpContext& context, const UpstreamBackend& b,
                            SelectionState& state, const CircuitBreakerSettings& cb) {
    if (!context.emitter || !context.emitter->wants_traces())
        return;
    auto& attributes = http::request_attributes_mut(context);
    attributes["tarvex.proxy.backend_url"] = b.url;
    if (b.unix_path)
        attributes["tarvex.proxy.backend_unix_path"] = *b.unix_path;
    if (b.resolved_addr)
        attributes["tarvex.proxy.backend_resolved_ip"] = address_text(*b.resolved_addr);
    attributes["tarvex.proxy.dns_status"] = dns_status_name(b.dns_status);
    if (b.connection_timeout)
        attributes["tarvex.proxy.upstream.connection_timeout_secs"] =
            std::chrono::duration<double>(*b.connection_timeout).count();
    attributes["tarvex.proxy.upstream.idle_timeout_secs"] =
        std::chrono::duration<double>(b.idle_timeout).count();
    // The backend's state.
    if (auto entry = state.circuits.circuits.find(b.identity, b.circuit_memo)) {
        attributes["tarvex.proxy.upstream.circuit_state"] = circuit_state_name(entry->state.load());
        if (cb.slow_start > Duration::zero()) {
            // True while the circuit closed less than slow_start ago: with 30 seconds set, a
            // circuit closed 10 seconds ago is in slow start. The entry's mutex guards closed_at,
            // and a circuit without that time counts as not slow.
            bool slow = false;
            std::lock_guard lock(entry->mutex);
            if (entry->closed_at)
                slow = Clock::now() - *entry->closed_at < cb.slow_start;
            attributes["tarvex.proxy.upstream.slow_start"] = slow;
        }
    }
    if (auto flap = state.circuits.flapping.find(b.identity))
        attributes["tarvex.proxy.upstream.is_flapping"] = flap->is_flapping.load();
    if (auto health = state.health.find(b)) {
        attributes["tarvex.proxy.upstream.health_status"] =
            std::string_view(health->healthy.load() ? "healthy" : "unhealthy");
        attributes["tarvex.proxy.upstream.consecutive_failures"] =
            static_cast<std::int64_t>(health->consecutive_failures.load());
    }
    if (auto active = state.tracker.active(b))
        attributes["tarvex.proxy.upstream.active_connections"] = static_cast<std::int64_t>(*active);
}

}  // namespace

// The context, settings, state, outcome and runner must be set and must outlive the coroutine,
// which keeps references to them across its waits. The balancer and the budget may be null: then
// there is no ring for affinity, and retries are not limited by a budget.
asio::awaitable<ForwardResult> forward_to_upstream(ForwardRequest rq) {
    http::HttpContext& context = *rq.context;
    const ProxySettings& settings = *rq.settings;
    SelectionState& state = *rq.state;
    const CircuitBreakerSettings& cb = settings.circuit_breaker;
    // The context's own handle, not a copy: the host's emitter is shared by every worker, and
    // each copy and drop of it would move its count's line between their cores.
    const obs::SharedObservabilityEmitter& emitter = context.emitter;
    // Only what the emitter's sinks receive carries the trace: without sinks none is made.
    const auto trace = emitter && !emitter->sinks().empty()
                           ? http::get_request_trace_context(context)
                           : std::optional<http::TraceContext>();
    const bool resolved_ip = settings.metrics_resolved_ip;

    // Resolution, in configuration order.
    const std::vector<UpstreamDefinition>& definitions = settings.upstreams;
    const std::shared_ptr<const std::vector<SharedBackend>> fixed = fixed_backends(definitions);
    std::vector<SharedBackend> resolved;
    if (!fixed) {
        resolved.reserve(definitions.size());
        for (const UpstreamDefinition& d : definitions) {
            if (d.fixed_backend) {
                resolved.push_back(thread_copy(d.fixed_backend));
                continue;
            }
            // A static definition stands for one backend, found without a lookup.
            if (const UpstreamKind kind = upstream_kind(d);
                kind == UpstreamKind::Static || kind == UpstreamKind::StaticUnix) {
                resolved.push_back(static_backend(d, d.from_request));
                continue;
            }
            // The one place in the resolution that can suspend. The answers are appended in the
            // order of the definitions, so the order of the list does not depend on how long a
            // lookup took.
            auto list = co_await resolve_upstream(d);
            for (auto& b : list)
                resolved.push_back(std::move(b));
        }
    }
    const std::vector<SharedBackend>& backends = fixed ? *fixed : resolved;
    // Done for each request and not just for new backends, since it also renews the stamp that
    // keeps a backend in use from counting as idle.
    for (const SharedBackend& b : backends)
        if (b->transient)
            state.note_transient(*b);

    ForwardOutcome& outcome = *rq.outcome;
    // Nothing resolved at all is answered with 502; backends that exist but cannot be chosen give
    // 503 further down.
    if (backends.empty()) {
        emit_proxy_log(emitter, obs::log_level::Error,
                       "Reverse proxy: no healthy upstream backends available",
                       "Reverse proxy: no healthy upstream backends available", {}, trace);
        co_return FailureStatus{502, std::nullopt};
    }

    // Lives through all the passes of the request, so the backends tried and the circuits changed
    // in one pass are known to the next. It points into `backends`, which is not altered from here
    // on.
    SelectorState sel;
    sel.backends = &backends;
    sel.algorithm = settings.algorithm;
    sel.round_robin = rq.balancer ? &rq.balancer->round_robin : nullptr;
    sel.ring = rq.balancer ? &rq.balancer->ring : nullptr;
    sel.tracker = &state.tracker;
    sel.latency = &state.latency;
    sel.circuits = &state.circuits;
    sel.circuit_settings = &cb;
    sel.log = CircuitLogContext{emitter, trace, resolved_ip};
    // Derived once, so a retry with another backend, and the cookie set at the end, use the same
    // key.
    if (settings.affinity)
        sel.affinity_key = derive_affinity_key(*settings.affinity, context);

    // Called at the returns that follow an attempt, once its circuit changes are in sel.changed;
    // called earlier, the snapshot would lack the last change.
    auto finish_snapshot = [&] {
        outcome.circuit_changes =
            circuit_snapshot(backends, sel.changed, resolved_ip, cb, &state.circuits);
    };

    for (;;) {
        // One selection pass. Its index lists are this thread's, reused from request to
        // request: a pass runs to its selection without a suspension, so no other request of the
        // thread can be in the middle of one, and nothing reads them after the selection.
        SelectionScratch& scratch = selection_scratch();
        std::vector<bool>& excluded = scratch.excluded;
        excluded.assign(backends.size(), false);
        for (std::size_t i = 0; i < backends.size(); ++i) {
            // Health is asked first, so a backend that was tried and has since become unhealthy is
            // left out but not listed as already tried.
            if (!state.health.is_healthy(*backends[i])) {
                excluded[i] = true;
            } else if (sel.tried.contains(backends[i]->identity)) {
                excluded[i] = true;
                sel.already_tried.push_back(backends[i]);
            }
        }
        // One group (the usual case) needs no list of groups.
        std::vector<std::size_t>& uniform = scratch.candidates;
        uniform.clear();
        std::vector<std::vector<std::size_t>> groups;
        bool uniform_priority = true;
        {
            std::optional<std::uint16_t> first;
            for (std::size_t i = 0; i < backends.size(); ++i) {
                if (excluded[i])
                    continue;
                // Only backends still in play are compared, so a priority that is left with no
                // usable backend does not force the grouping. With all of them excluded, the
                // uniform list is empty and the pass ends in 503.
                if (!first)
                    first = backends[i]->priority;
                else if (backends[i]->priority != *first)
                    uniform_priority = false;
            }
            if (uniform_priority) {
                uniform.reserve(backends.size());
                for (std::size_t i = 0; i < backends.size(); ++i)
                    if (!excluded[i])
                        uniform.push_back(i);
            } else {
                // The map sorts by priority, so the lowest number comes first: priorities 10, 0
                // and 10 give the groups {1} and {0, 2}.
                std::map<std::uint16_t, std::vector<std::size_t>> by_priority;
                for (std::size_t i = 0; i < backends.size(); ++i)
                    if (!excluded[i])
                        by_priority[backends[i]->priority].push_back(i);
                for (auto& [p, group] : by_priority)
                    groups.push_back(std::move(group));
            }
        }
        AffinityPick pick;
        // The ring is asked once over all backends left, before the groups are tried. `computed`
        // is set even when the ring found none, which tells that apart from no lookup at all.
        if (sel.affinity_key && sel.ring) {
            pick.index = sel.ring->lookup(*sel.affinity_key, backends, excluded);
            pick.computed = true;
        }
        std::optional<SelectionOutcome> chosen;
        if (uniform_priority) {
            if (!uniform.empty())
                chosen = select_backend(sel, uniform, pick, excluded);
        } else {
            // A group is reached only if those with lower numbers gave no backend, for example
            // because their circuits are open.
            for (auto& group : groups) {
                if (group.empty())
                    continue;
                chosen = select_backend(sel, group, pick, excluded);
                if (chosen)
                    break;
            }
        }
        if (!chosen) {
            emit_proxy_log(emitter, obs::log_level::Error,
                           "Reverse proxy: all upstream backends are unhealthy",
                           "Reverse proxy: all upstream backends are unhealthy", {}, trace);
            // Moves the lists from the selector itself, since without a selection there is no
            // result to carry them.
            append(outcome.already_tried_backends, sel.already_tried);
            append(outcome.circuit_open_backends, sel.circuit_open);
            append(outcome.overloaded_backends, sel.overloaded);
            co_return FailureStatus{503, std::nullopt};
        }
        // These lists grow from pass to pass, while the scores below are replaced and describe the
        // last selection alone.
        append(outcome.circuit_open_backends, chosen->circuit_open);
        append(outcome.already_tried_backends, chosen->already_tried);
        append(outcome.overloaded_backends, chosen->overloaded);
        outcome.candidate_scores = std::move(chosen->scores);
        SharedBackend backend = chosen->backend;
        outcome.selected_backends.insert(backend);
        outcome.last_backend = backend;
        std::optional<ConnectionGuard> guard = std::move(chosen->guard);
        // Dropped while armed, the guard gives a half-open trial back. Paths on which the attempt
        // has settled the matter disarm it first.
        HalfOpenTrialGuard trial(&state.circuits, backend, sel.log);
        set_backend_attributes(context, *backend, state, cb);
        // Checked before any attempt: a URL that cannot be used ends the request without a circuit
        // failure or a retry.
        if (auto invalid = rq.runner->check_url(*backend))
            co_return InvalidUpstreamUrl{std::move(*invalid)};

        // Starts at zero with each selection, so each chosen backend gets its own full number of
        // retries.
        std::uint32_t same_retries = 0;
        for (;;) {
            // Remembered because the attempt may set the flag; comparing both values shows whether
            // this attempt was the first to use a pooled connection.
            const bool reused_before = outcome.connection_reused;
            std::optional<UpstreamError> error = co_await rq.runner->attempt(*backend, outcome);
            if (!error) {
                if (outcome.response_status) {
                    const std::uint16_t status = *outcome.response_status;
                    // A response can count as a failure for the circuit and still be delivered:
                    // with a threshold of 2 seconds, a 200 that took 2.5 seconds is recorded as
                    // failed. Exactly 2 seconds is not.
                    const bool failed =
                        (cb.record_5xx && status >= 500 && status <= 599) ||
                        (cb.latency_threshold &&
                         std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
                             outcome.upstream_seconds)) > *cb.latency_threshold);
                    if (failed) {
                        if (record_circuit_failure(state.circuits, cb, *backend, sel.log))
                            sel.changed.insert(changed_backend_key(*backend, resolved_ip));
                    } else if (cb.enabled) {
                        record_circuit_success(state.circuits, cb, *backend, sel.log);
                    }
                }
                // Recorded only for the algorithm that weighs latencies, and only when a time was
                // measured, so a missing time does not enter the average as zero.
                if (outcome.upstream_seconds > 0 &&
                    settings.algorithm == LoadBalancingAlgorithm::P2cEwma)
                    state.latency.record(*backend, outcome.upstream_seconds);
                if (settings.affinity && sel.affinity_key)
                    if (const auto* cookie = std::get_if<CookieAffinity>(&*settings.affinity))
                        if (auto text = build_affinity_cookie(*cookie, *sel.affinity_key))
                            rq.runner->set_response_cookie(std::move(*text));
                if (rq.budget)
                    rq.budget->record_response();
                trial.disarm();
                finish_snapshot();
                // The in-flight guard moves into the outcome, so the backend stays counted as busy
                // for as long as the outcome keeps it. The other returns drop it here.
                outcome.in_flight = std::move(guard);
                co_return ResponseReady{};
            }

            // A request whose handling was cancelled (its client gave it up) failed through no
            // fault of the backend's either.
            const bool cancelled =
                (co_await boost::asio::this_coro::cancellation_state).cancelled() !=
                boost::asio::cancellation_type::none;
            if (error->client_fault() || cancelled) {
                // The client's body failed, not the backend: the circuit, the retry budget and
                // the retries hear nothing of it, and a half-open trial is given back unused.
                const std::string error_text = error->display();
                emit_proxy_log(emitter, obs::log_level::Warn,
                               fmt::format("Reverse proxy: client request failed \u2014 upstream: "
                                           "{}: {}",
                                           backend->url, error_text),
                               "Reverse proxy: client request failed",
                               {{"upstream.address", backend->url}, {"error.message", error_text}},
                               trace);
                finish_snapshot();
                co_return FailureStatus{400, std::nullopt};
            }
            // Counts retries, not attempts: a limit of 2 allows three attempts on one backend. The
            // runner must also still have the request to send.
            const bool same_allowed =
                same_retries < settings.max_retries_per_upstream && rq.runner->request_available();
            // A pooled connection may have been closed by the server while it sat idle, so a first
            // failure to send on one says little about the backend. It is not held against the
            // circuit if the same backend is tried again; without such a retry, or the next time,
            // it counts.
            const bool fresh_reuse = !reused_before && outcome.connection_reused;
            if (!(same_allowed && fresh_reuse &&
                  error->kind() == UpstreamError::Kind::SendRequestFailed)) {
                if (record_circuit_failure(state.circuits, cb, *backend, sel.log))
                    sel.changed.insert(changed_backend_key(*backend, resolved_ip));
            }
            const std::string error_text = error->display();
            // Ends the request when the budget refuses a retry: a 503 whose second field is the
            // wait in seconds worked out from the tokens left and the refill rate. Call it only
            // where rq.budget is known to be set.
            auto exhausted = [&]() -> ForwardResult {
                outcome.retry_budget_exhausted = true;
                emit_proxy_log(emitter, obs::log_level::Warn,
                               fmt::format("Reverse proxy: retry budget exhausted \u2014 upstream: "
                                           "{}: {}",
                                           backend->url, error_text),
                               "Reverse proxy: retry budget exhausted",
                               {{"upstream.address", backend->url}, {"error.message", error_text}},
                               trace);
                const double tokens = rq.budget->tokens();
                const std::uint64_t after = retry_after_seconds(tokens, rq.budget->refill_rate());
                trial.disarm();
                finish_snapshot();
                return FailureStatus{503, std::to_string(after)};
            };
            if (same_allowed) {
                if (rq.budget) {
                    // The token is taken before anything is counted or logged, so a refused retry
                    // does not show up as one that was made.
                    if (!rq.budget->try_acquire())
                        co_return exhausted();
                    rq.budget->add_retry();
                }
                ++same_retries;
                ++outcome.retry_count;
                ++outcome.same_upstream_retry_count;
                emit_proxy_log(
                    emitter, obs::log_level::Warn,
                    fmt::format("Reverse proxy: backend failed, retrying same upstream ({}/{}) "
                                "\u2014 upstream: {}: {}",
                                same_retries, settings.max_retries_per_upstream, backend->url,
                                error_text),
                    "Reverse proxy: retrying same upstream",
                    {{"upstream.address", backend->url}, {"error.message", error_text}}, trace);
                // The text needed for the log was copied above, so the error and what it holds
                // need not be kept through the pause.
                error.reset();
                const auto pause = retry_pause(settings.retry_interval);
                if (pause > Clock::duration::zero()) {
                    // Suspends this request alone and leaves the thread free for others. The
                    // in-flight guard is held meanwhile, so the backend still counts this request.
                    asio::steady_timer timer(co_await asio::this_coro::executor);
                    timer.expires_after(pause);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                // Goes back to the attempt without a new selection, with the same backend and the
                // same guards.
                continue;
            }
            if (settings.retry_connection && !backends.empty()) {
                // Counts the backends that a new pass could choose: healthy, admitted by their
                // circuit and not yet tried. Without this check the pass could end in a general
                // 503 and hide the status of the real error.
                std::size_t viable = 0;
                for (const SharedBackend& b : backends)
                    if (state.health.is_healthy(*b) && circuit_admits(cb, &state.circuits, *b) &&
                        !sel.tried.contains(b->identity))
                        ++viable;
                // The number of different backends selected also bounds the passes: with three
                // backends, the third one to fail is not followed by another switch.
                if (viable > 0 && outcome.selected_backends.size() < backends.size() &&
                    rq.runner->request_available()) {
                    if (rq.budget) {
                        if (!rq.budget->try_acquire())
                            co_return exhausted();
                        rq.budget->add_retry();
                    }
                    // Counts in the total alone, not in the same-upstream count. The switch
                    // happens at once, since the retry interval applies only between attempts on
                    // one backend.
                    ++outcome.retry_count;
                    emit_proxy_log(
                        emitter, obs::log_level::Warn,
                        fmt::format("Reverse proxy: backend failed, retrying with another "
                                    "\u2014 upstream: {}: {}",
                                    backend->url, error_text),
                        "Reverse proxy: retrying with another backend",
                        {{"upstream.address", backend->url}, {"error.message", error_text}}, trace);
                    break;  // the trial guard is dropped armed with the rest of this pass
                }
            }
            // With no retry left, the last error decides the status sent to the client; errors of
            // earlier attempts remain only in the log.
            const std::uint16_t status = error->status();
            emit_proxy_log(emitter, obs::log_level::Error,
                           fmt::format("Reverse proxy: {} \u2014 upstream: {}: {}",
                                       status_text(status), backend->url, error_text),
                           std::string(error->summary()),
                           {{"upstream.address", backend->url},
                            {"http.response.status_code", static_cast<std::int64_t>(status)},
                            {"error.type", std::string(error->error_type())},
                            {"error.message", error_text}},
                           trace);
            trial.disarm();
            finish_snapshot();
            co_return FailureStatus{status, std::nullopt};
        }
    }
}

}  // namespace tarvex::http_proxy::selection
