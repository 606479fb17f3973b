/*
 * Keeps a circuit per backend identity (closed, open, half-open), tells whether a backend may be
 * sent a request, and holds a token budget for retries. Failures move a circuit from closed to
 * open; after the open period circuit_admits says yes again, circuit_enter_half_open takes the
 * single trial slot, and the trial's result closes or reopens the circuit. State changes are made
 * under the entry's mutex, while logs, metrics and the flapping record follow after it is
 * released. The retry budget is separate: it shares no state with the circuits.
 */
#include "modules/http-proxy/selection/circuit_breaker.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "modules/http-proxy/selection/upstream_metrics.hpp"

namespace tarvex::http_proxy::selection {

namespace {

// Never negative: callers read the clock before taking an entry's lock, so another thread may have
// stored a slightly later time by then, and that counts as no time passed.
Clock::duration elapsed_since(Clock::time_point then, Clock::time_point now) {
    return now > then ? now - then : Clock::duration::zero();
}

// One less than the threshold, so that the event which pushes out the oldest one is itself the
// n-th. For n = 5 the history holds 4 and the fifth event evicts the first, whose age spans all
// five. For 0 or 1 there is no history, and callers act on the first event.
std::optional<std::size_t> history_capacity(std::uint64_t n) {
    if (n < 2)
        return std::nullopt;
    return static_cast<std::size_t>(n - 1);
}

void log_backend(const CircuitLogContext& log, const UpstreamBackend& backend, std::uint8_t level,
                 const std::string& message_tail, obs::FixedText summary,
                 std::optional<obs::Attribute> extra = std::nullopt) {
    // Checked first so that no fields or text are built when nobody wants logs.
    if (!log.emitter || !log.emitter->wants_logs())
        return;
    auto fields = backend_log_fields(backend);
    if (extra)
        fields.attributes.push_back(std::move(*extra));
    emit_proxy_log(log.emitter, level, fmt::format("Upstream {} {}", fields.display, message_tail),
                   summary, std::move(fields.attributes), log.trace);
}

}  // namespace

// The codes are those stored in a circuit entry's state.
std::string_view circuit_state_name(std::uint8_t code) noexcept {
    switch (code) {
        case 0:
            return "closed";
        case 1:
            return "open";
        case 2:
            return "half_open";
        default:
            return "unknown";
    }
}

// Returns the time that fell out, or none while there is still room. With a capacity of 0 nothing
// is stored and the new time itself comes back, as if evicted at once.
std::optional<Clock::time_point> InstantHistory::push(Clock::time_point t) {
    std::optional<Clock::time_point> evicted;
    if (capacity_ == 0)
        return t;
    if (items_.size() >= capacity_) {
        evicted = items_.front();
        items_.pop_front();
    }
    items_.push_back(t);
    return evicted;
}

// Picks the largest unit, up to seconds, that gives a whole part of at least 1, and prints the
// rest as a fraction without trailing zeros: 1,500,000,000 ns gives "1.5s", and zero gives "0ns".
std::string duration_text(Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    auto form = [](std::int64_t value, std::int64_t unit, int digits, const char* suffix) {
        std::string out = std::to_string(value / unit);
        std::int64_t frac = value % unit;
        if (frac != 0) {
            // Padding to the unit's full width keeps the leading zeros: 1,050,000 ns leaves
            // 50,000, written "050000" and trimmed to "05", hence "1.05ms" and not "1.5ms".
            std::string f = fmt::format("{:0{}}", frac, digits);
            while (!f.empty() && f.back() == '0')
                f.pop_back();
            out += "." + f;
        }
        return out + suffix;
    };
    if (ns >= 1'000'000'000)
        return form(ns, 1'000'000'000, 9, "s");
    if (ns >= 1'000'000)
        return form(ns, 1'000'000, 6, "ms");
    if (ns >= 1'000)
        return form(ns, 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

std::shared_ptr<CircuitEntry> new_circuit_entry(const CircuitBreakerSettings& settings) {
    auto entry = std::make_shared<CircuitEntry>();
    if (auto cap = history_capacity(settings.max_fails))
        entry->failure_history.emplace(*cap);
    entry->touch();
    return entry;
}

// Only answers the question and changes no state: a yes for an open or half-open circuit does not
// reserve the trial, which circuit_enter_half_open does.
bool circuit_admits(const CircuitBreakerSettings& settings, const CircuitTables* tables,
                    const UpstreamBackend& backend) {
    if (!settings.enabled || !tables)
        return true;
    // Through the backend's memo without taking a count: every worker asks on every request.
    std::shared_ptr<CircuitEntry> held;
    const CircuitEntry* entry = tables->circuits.remembered(backend.circuit_memo);
    if (!entry) {
        held = tables->circuits.find(backend.identity, backend.circuit_memo);
        entry = held.get();
    }
    // Entries are made by the first recorded failure and swept when idle, so a backend without one
    // counts as closed.
    if (!entry)
        return true;
    switch (entry->state.load()) {
        case 0:
            return true;
        case 1: {
            std::lock_guard lock(entry->mutex);
            // An open circuit admits once open_duration has passed since opened_at, which
            // record_circuit_failure moves forward on further failures.
            return entry->opened_at &&
                   elapsed_since(*entry->opened_at, Clock::now()) >=
                       std::chrono::duration_cast<Clock::duration>(settings.open_duration);
        }
        case 2:
            // Half-open lets one trial through at a time; the slot frees on a success, a failure
            // or the guard's release.
            return !entry->trial_in_flight.load();
        default:
            return false;
    }
}

// Judges flapping by the same eviction scheme as failures: with flapping_transitions = 4 the
// history holds 3, and the fourth transition flags the backend if the first is no older than
// flapping_window. A setting of 0 turns this off, and 1 flags on every transition. The flag is
// worked out again at each transition, not as time passes.
void record_circuit_transition(CircuitTables& tables, const CircuitBreakerSettings& settings,
                               const UpstreamBackend& backend, const CircuitLogContext& log) {
    if (settings.flapping_transitions == 0)
        return;
    const auto capacity = history_capacity(settings.flapping_transitions);
    auto [entry, created] = tables.flapping.find_or_insert(backend.identity, [&] {
        auto e = std::make_shared<FlappingEntry>();
        if (capacity)
            e->transition_history.emplace(*capacity);
        return e;
    });
    const auto now = Clock::now();
    entry->touched.store(now.time_since_epoch().count());
    bool was = false;
    bool flapping = false;
    {
        std::lock_guard lock(entry->mutex);
        const bool matches = capacity ? (entry->transition_history &&
                                         entry->transition_history->capacity() == *capacity)
                                      : !entry->transition_history;
        // The history's length no longer fits the setting, so counting starts afresh. The flag is
        // cleared before it is read into `was`, so dropping it this way logs no "resolved"
        // message.
        if (!matches) {
            entry->transition_history.reset();
            if (capacity)
                entry->transition_history.emplace(*capacity);
            entry->is_flapping.store(false);
        }
        was = entry->is_flapping.load();
        if (!entry->transition_history) {
            flapping = true;
        } else if (auto evicted = entry->transition_history->push(now)) {
            flapping = elapsed_since(*evicted, now) <=
                       std::chrono::duration_cast<Clock::duration>(settings.flapping_window);
        }
        entry->is_flapping.store(flapping);
    }
    // Logs only when the flag changes, not on each transition while it stays the same.
    if (!was && flapping)
        log_backend(
            log, backend, obs::log_level::Warn,
            fmt::format("is flapping ({}+ transitions within {})", settings.flapping_transitions,
                        duration_text(
                            std::chrono::duration_cast<Clock::duration>(settings.flapping_window))),
            "Upstream is flapping");
    else if (was && !flapping)
        log_backend(log, backend, obs::log_level::Info,
                    "flapping resolved \u2014 transitions have stabilized",
                    "Upstream flapping resolved");
}

// Moves the circuit to half-open and takes the trial slot for the caller in the same locked step.
// It does not check the state it leaves, and reports the change as one from open, so it is meant
// for a circuit that is open.
void circuit_enter_half_open(CircuitTables& tables, const CircuitBreakerSettings& settings,
                             const UpstreamBackend& backend, CircuitEntry& entry,
                             const CircuitLogContext& log) {
    Clock::duration elapsed{};
    {
        std::lock_guard lock(entry.mutex);
        // Has to be read before opened_at is cleared below, or the log would report zero.
        if (entry.opened_at)
            elapsed = elapsed_since(*entry.opened_at, Clock::now());
        entry.state.store(2);
        entry.opened_at.reset();
        entry.trial_in_flight.store(true);
        entry.half_open_successes.store(0);
        entry.closed_at.reset();
    }
    entry.touch();
    log_backend(log, backend, obs::log_level::Info,
                "circuit transitioned to half-open after " + duration_text(elapsed),
                "Upstream circuit transitioned to half-open",
                obs::Attribute{
                    "tarvex.proxy.circuit.open_duration_ms",
                    static_cast<std::int64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())});
    record_circuit_transition(tables, settings, backend, log);
    update_circuit_partial_state(log.emitter, backend, log.metrics_resolved_ip, log.trace, 1, 2);
    // Takes back the 1 added when the circuit opened or reopened. Half-open is not counted as
    // open, so closing from there leaves this metric alone.
    record_circuit_metric(log.emitter, backend, log.metrics_resolved_ip, log.trace,
                          "tarvex.proxy.circuit.open_total", obs::InstrumentKind::up_down_counter(),
                          std::int64_t{-1});
}

// Returns true when the circuit opened or reopened, and also when the entry was just made or its
// history rebuilt; false for a failure that was merely counted or that hit an already open
// circuit.
bool record_circuit_failure(CircuitTables& tables, const CircuitBreakerSettings& settings,
                            const UpstreamBackend& backend, const CircuitLogContext& log) {
    if (!settings.enabled)
        return false;
    const auto capacity = history_capacity(settings.max_fails);
    auto [entry, created] = tables.circuits.find_or_insert(
        backend.identity, backend.circuit_memo, [&] { return new_circuit_entry(settings); });
    bool reset = created;
    const auto now = Clock::now();
    entry->touch();
    bool opened = false;
    bool reopened = false;
    {
        std::lock_guard lock(entry->mutex);
        const bool matches =
            capacity ? (entry->failure_history && entry->failure_history->capacity() == *capacity)
                     : !entry->failure_history;
        // max_fails now calls for another history length. Past failures are dropped, but the
        // circuit's state is kept.
        if (!matches) {
            entry->failure_history.reset();
            if (capacity)
                entry->failure_history.emplace(*capacity);
            reset = true;
        }
        switch (entry->state.load()) {
            case 0: {
                bool trip = false;
                // With max_fails of 0 or 1 the first failure opens the circuit.
                if (!entry->failure_history) {
                    trip = true;
                } else if (auto evicted = entry->failure_history->push(now)) {
                    trip = elapsed_since(*evicted, now) <
                           std::chrono::duration_cast<Clock::duration>(settings.window);
                }
                if (trip) {
                    entry->state.store(1);
                    // Emptied so that, once closed again, the circuit needs a full set of new
                    // failures to trip.
                    if (entry->failure_history)
                        entry->failure_history->drain();
                    entry->opened_at = now;
                    entry->trial_in_flight.store(false);
                    entry->half_open_successes.store(0);
                    opened = true;
                }
                break;
            }
            case 1:
                // A failure reported while open restarts the open period, since circuit_admits
                // measures from this time.
                entry->opened_at = now;
                break;
            case 2:
                // A single failed trial reopens the circuit, whatever passes had been counted, and
                // the open period starts over.
                entry->state.store(1);
                entry->trial_in_flight.store(false);
                entry->half_open_successes.store(0);
                if (entry->failure_history)
                    entry->failure_history->drain();
                entry->opened_at = now;
                reopened = true;
                break;
            default:
                break;
        }
    }
    if (opened) {
        record_circuit_transition(tables, settings, backend, log);
        log_backend(log, backend, obs::log_level::Warn,
                    fmt::format("circuit opened after {} failures within {}", settings.max_fails,
                                duration_text(
                                    std::chrono::duration_cast<Clock::duration>(settings.window))),
                    "Upstream circuit opened");
        // After a reset no previous state is passed, rather than closed.
        update_circuit_partial_state(log.emitter, backend, log.metrics_resolved_ip, log.trace,
                                     reset ? std::nullopt : std::optional<std::uint8_t>(0), 1);
        record_circuit_metric(log.emitter, backend, log.metrics_resolved_ip, log.trace,
                              "tarvex.proxy.circuit.open_total",
                              obs::InstrumentKind::up_down_counter(), std::int64_t{1});
        return true;
    }
    if (reopened) {
        record_circuit_transition(tables, settings, backend, log);
        log_backend(log, backend, obs::log_level::Warn,
                    "circuit reopened after a half-open trial failure",
                    "Upstream circuit reopened after half-open trial failure");
        update_circuit_partial_state(log.emitter, backend, log.metrics_resolved_ip, log.trace, 2,
                                     1);
        record_circuit_metric(log.emitter, backend, log.metrics_resolved_ip, log.trace,
                              "tarvex.proxy.circuit.open_total",
                              obs::InstrumentKind::up_down_counter(), std::int64_t{1});
        return true;
    }
    return reset;
}

// Counts only in half-open. A success on a closed circuit refreshes the entry's idle time but
// leaves its failure history as it is, and a backend without an entry gets none.
void record_circuit_success(CircuitTables& tables, const CircuitBreakerSettings& settings,
                            const UpstreamBackend& backend, const CircuitLogContext& log) {
    if (!settings.enabled)
        return;
    std::shared_ptr<CircuitEntry> held;
    CircuitEntry* entry = tables.circuits.remembered(backend.circuit_memo);
    if (!entry) {
        held = tables.circuits.find(backend.identity, backend.circuit_memo);
        entry = held.get();
    }
    if (!entry)
        return;
    entry->touch();
    if (entry->state.load() != 2)
        return;
    // Frees the slot before counting, so the next trial can be admitted when more passes are
    // needed. With consecutive_passes = 2 the first success leaves the circuit half-open and the
    // second closes it; 0 is treated as 1.
    entry->trial_in_flight.store(false);
    const std::uint64_t n = entry->half_open_successes.fetch_add(1) + 1;
    if (n < std::max<std::uint64_t>(settings.consecutive_passes, 1))
        return;
    {
        std::lock_guard lock(entry->mutex);
        entry->state.store(0);
        entry->opened_at.reset();
        entry->half_open_successes.store(0);
        if (entry->failure_history)
            entry->failure_history->drain();
        // closed_at is stamped only when a slow start is configured. While it is set,
        // sweep_circuit_tables keeps the entry.
        if (settings.slow_start > Duration::zero()) {
            entry->has_closed_cell = true;
            entry->closed_at = Clock::now();
        }
    }
    record_circuit_transition(tables, settings, backend, log);
    log_backend(log, backend, obs::log_level::Info,
                fmt::format("circuit closed after {} successful half-open request(s)",
                            settings.consecutive_passes),
                "Upstream circuit closed");
    update_circuit_partial_state(log.emitter, backend, log.metrics_resolved_ip, log.trace, 2, 0);
}

// Gives back its own slot first, then disarms the source, so that one trial is never released by
// two guards.
HalfOpenTrialGuard& HalfOpenTrialGuard::operator=(HalfOpenTrialGuard&& o) noexcept {
    if (this != &o) {
        release();
        tables_ = o.tables_;
        backend_ = std::move(o.backend_);
        log_ = o.log_;
        armed_ = o.armed_;
        o.armed_ = false;
    }
    return *this;
}

// Frees the trial slot but leaves the circuit half-open, so another request can run the trial.
// Disarming comes first, which makes a second call do nothing.
void HalfOpenTrialGuard::release() {
    if (!armed_ || !tables_ || !backend_ || !log_)
        return;
    armed_ = false;
    auto entry = tables_->circuits.find(backend_->identity);
    // If the circuit has already closed or reopened, that change freed the slot and there is
    // nothing to report.
    if (!entry || entry->state.load() != 2)
        return;
    entry->trial_in_flight.store(false);
    log_backend(*log_, *backend_, obs::log_level::Warn, "half-open trial timed out, releasing slot",
                "Upstream half-open trial timed out");
    record_circuit_metric(log_->emitter, *backend_, log_->metrics_resolved_ip, log_->trace,
                          "tarvex.proxy.circuit.half_open_timeouts", obs::InstrumentKind::counter(),
                          std::uint64_t{1});
}

// Without resolved addresses, backends with the same url and socket path share one key whatever
// their identity, so one change selects all of them in circuit_snapshot. The separator is present
// even without a socket path.
std::string changed_backend_key(const UpstreamBackend& backend, bool metrics_resolved_ip) {
    if (metrics_resolved_ip)
        return backend.identity;
    return backend.url + (backend.unix_path ? "\x1fu:" + *backend.unix_path : std::string("\x1f"));
}

std::vector<BackendCircuitSnapshot> circuit_snapshot(const std::vector<SharedBackend>& backends,
                                                     const std::unordered_set<std::string>& changed,
                                                     bool metrics_resolved_ip,
                                                     const CircuitBreakerSettings& settings,
                                                     const CircuitTables* tables) {
    std::vector<BackendCircuitSnapshot> out;
    if (changed.empty())
        return out;
    for (const SharedBackend& b : backends) {
        if (!changed.contains(changed_backend_key(*b, metrics_resolved_ip)))
            continue;
        BackendCircuitSnapshot s;
        s.backend = b;
        auto entry = tables && settings.enabled ? tables->circuits.find(b->identity) : nullptr;
        if (!entry) {
            // 255 marks a backend without a circuit entry, which includes a disabled breaker or no
            // tables. Otherwise 2 means no flapping record or detection turned off, 1 flapping and
            // 0 not flapping.
            s.flapping = 255;
        } else {
            s.state = entry->state.load();
            auto flap =
                settings.flapping_transitions == 0 ? nullptr : tables->flapping.find(b->identity);
            s.flapping = !flap ? 2 : (flap->is_flapping.load() ? 1 : 0);
        }
        out.push_back(std::move(s));
    }
    return out;
}

// A missing entry reads as closed, so only entries that say nothing more may go: closed, with no
// failures held, no closed_at, and untouched for longer than `idle`. Dropping an open one would
// admit its backend early.
void sweep_circuit_tables(CircuitTables& tables, Clock::duration idle) {
    const auto cutoff = (Clock::now() - idle).time_since_epoch().count();
    tables.circuits.remove_if([&](const CircuitEntry& e) {
        std::lock_guard lock(e.mutex);
        return e.state.load() == 0 && (!e.failure_history || e.failure_history->size() == 0) &&
               !e.closed_at && e.touched.load() < cutoff;
    });
    tables.flapping.remove_if(
        [&](const FlappingEntry& e) { return !e.is_flapping.load() && e.touched.load() < cutoff; });
}

// The budget starts full, and the retry rate is held between 0 and 1.
RetryBudget::RetryBudget(const RetryBudgetSettings& s, Clock::time_point now)
    : tokens_(static_cast<double>(s.max_tokens)),
      max_tokens_(s.max_tokens),
      refill_rate_(s.refill_rate),
      max_retry_rate_(std::clamp(s.max_retry_rate, 0.0, 1.0)),
      last_refill_(now) {}

// Adds tokens for the time since the last refill, up to the maximum: at 0.5 per second, 3 s add
// 1.5. It locks inner_ itself, so callers hold outer_ across the call and take inner_ only
// afterwards; outer_ keeps another caller from stepping in between.
void RetryBudget::refill(Clock::time_point now) {
    std::lock_guard lock(inner_);
    if (now <= last_refill_ || refill_rate_ <= 0)
        return;
    const double elapsed = std::chrono::duration<double>(now - last_refill_).count();
    tokens_ = std::min(tokens_ + elapsed * refill_rate_, static_cast<double>(max_tokens_));
    last_refill_ = now;
}

bool RetryBudget::try_acquire(Clock::time_point now) {
    const std::uint64_t requests = requests_.load();
    // The ratio limit comes before the tokens, and a refusal here costs none. With 10 requests and
    // a rate of 0.2, a second retry passes (2 >= 1 + 1) and a third does not (2 < 2 + 1). Before
    // any request is counted the limit is skipped and only the tokens decide. retries_ is only
    // read here.
    if (requests > 0 && !(static_cast<double>(requests) * max_retry_rate_ + 0x1p-52 >=
                          static_cast<double>(retries_.load()) + 1.0))
        return false;
    std::lock_guard lock(outer_);
    refill(now);
    std::lock_guard inner(inner_);
    if (tokens_ >= 1.0) {
        tokens_ -= 1.0;
        return true;
    }
    return false;
}

// Each response raises the request count that the ratio limit uses and also earns one token, on
// top of the refill by time.
void RetryBudget::record_response(Clock::time_point now) {
    requests_.fetch_add(1);
    std::lock_guard lock(outer_);
    refill(now);
    std::lock_guard inner(inner_);
    tokens_ = std::min(tokens_ + 1.0, static_cast<double>(max_tokens_));
}

// Refills first, so reading the level also brings it up to date.
double RetryBudget::tokens(Clock::time_point now) {
    std::lock_guard lock(outer_);
    refill(now);
    std::lock_guard inner(inner_);
    return tokens_;
}

// The whole seconds until a full token is there: t = 0.25 at r = 0.5 needs 0.75 / 0.5 = 1.5,
// rounded up to 2. Without a refill rate it is 5. The result stays within 1 to 3600, so even a
// full token gives 1.
std::uint64_t retry_after_seconds(double t, double r) {
    double x;
    if (t >= 1)
        x = 0;
    else if (r > 0)
        x = std::ceil((1 - t) / r);
    else
        x = 5;
    // Written as a negation so that a NaN also becomes 1; converting one to an integer would be
    // undefined.
    if (!(x >= 1))
        x = 1;
    if (x > 3600)
        x = 3600;
    return static_cast<std::uint64_t>(x);
}

}  // namespace tarvex::http_proxy::selection
