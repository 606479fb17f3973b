#pragma once

// Per-backend circuits (closed, open, half-open) with flapping detection and the slow-start
// mark, the per-request snapshot of circuits that changed, the guard that frees a half-open
// trial slot when its request goes away, and the shared retry budget.

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "modules/http-proxy/proxy_settings.hpp"
#include "modules/http-proxy/selection/backend.hpp"
#include "modules/http-proxy/selection/shared_table.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_proxy::selection {

using Clock = std::chrono::steady_clock;

// The steady clock read coarsely (to a few milliseconds, on the same time base), for the
// "last used" stamps that only the ten-minute sweep reads: every selection stamps several
// entries, and a precise read costs more than the rest of the selection on some machines.
inline Clock::rep coarse_now_rep() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                       std::chrono::nanoseconds(ts.tv_nsec))
        .count();
}

// Stamps `touched` with the coarse time, unless it already holds one less than a second old:
// workers on several cores stamp the same entries on every request, and a store each time would
// keep moving the entry's cache line between them for a stamp the sweep reads in minutes.
inline void touch_stamp(std::atomic<Clock::rep>& touched) noexcept {
    const Clock::rep now = coarse_now_rep();
    constexpr Clock::rep slack =
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
    if (now - touched.load(std::memory_order_relaxed) >= slack)
        touched.store(now, std::memory_order_relaxed);
}

enum class CircuitState : std::uint8_t { Closed = 0, Open = 1, HalfOpen = 2 };
std::string_view circuit_state_name(std::uint8_t code) noexcept;

// A queue of instants with a fixed capacity: a push onto a full queue evicts the oldest.
class InstantHistory {
  public:
    explicit InstantHistory(std::size_t capacity) : capacity_(capacity) {}
    std::size_t capacity() const noexcept { return capacity_; }
    std::optional<Clock::time_point> push(Clock::time_point t);
    void drain() { items_.clear(); }
    std::size_t size() const noexcept { return items_.size(); }

  private:
    std::size_t capacity_;
    std::deque<Clock::time_point> items_;
};

struct CircuitEntry {
    std::atomic<std::uint8_t> state{0};
    std::atomic<bool> trial_in_flight{false};
    std::atomic<std::uint64_t> half_open_successes{0};
    // Guards the instants and the history.
    mutable std::mutex mutex;
    std::optional<Clock::time_point> opened_at;
    bool has_closed_cell = false;
    std::optional<Clock::time_point> closed_at;
    std::optional<InstantHistory> failure_history;
    // Last time anything used the entry, for dropping idle closed entries.
    std::atomic<Clock::rep> touched{0};

    void touch() { touch_stamp(touched); }
};

struct FlappingEntry {
    std::atomic<bool> is_flapping{false};
    mutable std::mutex mutex;
    std::optional<InstantHistory> transition_history;
    std::atomic<Clock::rep> touched{0};
};

struct CircuitTables {
    SharedTable<CircuitEntry> circuits;
    SharedTable<FlappingEntry> flapping;
};

// Who to tell about transitions.
struct CircuitLogContext {
    observability::SharedObservabilityEmitter emitter;
    std::optional<http::TraceContext> trace;
    bool metrics_resolved_ip = false;
};

std::shared_ptr<CircuitEntry> new_circuit_entry(const CircuitBreakerSettings& settings);

bool circuit_admits(const CircuitBreakerSettings& settings, const CircuitTables* tables,
                    const UpstreamBackend& backend);

// The half-open transition of an open entry whose open period is over; the selecting request
// becomes the trial.
void circuit_enter_half_open(CircuitTables& tables, const CircuitBreakerSettings& settings,
                             const UpstreamBackend& backend, CircuitEntry& entry,
                             const CircuitLogContext& log);

// True when the entry was created or reset here, or the circuit opened.
bool record_circuit_failure(CircuitTables& tables, const CircuitBreakerSettings& settings,
                            const UpstreamBackend& backend, const CircuitLogContext& log);
void record_circuit_success(CircuitTables& tables, const CircuitBreakerSettings& settings,
                            const UpstreamBackend& backend, const CircuitLogContext& log);
void record_circuit_transition(CircuitTables& tables, const CircuitBreakerSettings& settings,
                               const UpstreamBackend& backend, const CircuitLogContext& log);

// Frees a half-open trial slot when the attempt ends without reporting its outcome.
class HalfOpenTrialGuard {
  public:
    HalfOpenTrialGuard() = default;
    // `log` is read when a trial is given back unused: it outlives the guard.
    HalfOpenTrialGuard(CircuitTables* tables, SharedBackend backend, const CircuitLogContext& log)
        : tables_(tables), backend_(std::move(backend)), log_(&log), armed_(true) {}
    HalfOpenTrialGuard(HalfOpenTrialGuard&& o) noexcept { *this = std::move(o); }
    HalfOpenTrialGuard& operator=(HalfOpenTrialGuard&& o) noexcept;
    ~HalfOpenTrialGuard() { release(); }
    void disarm() noexcept { armed_ = false; }

  private:
    void release();
    CircuitTables* tables_ = nullptr;
    SharedBackend backend_;
    // Not a copy: a copy would take a count of the emitter, which every worker shares.
    const CircuitLogContext* log_ = nullptr;
    bool armed_ = false;
};

struct BackendCircuitSnapshot {
    SharedBackend backend;
    std::uint8_t state = 0;
    // 0 stable, 1 flapping, 2 not tracked, 255 no circuit entry.
    std::uint8_t flapping = 255;
};

// The key of the changed-backend set.
std::string changed_backend_key(const UpstreamBackend& backend, bool metrics_resolved_ip);

std::vector<BackendCircuitSnapshot> circuit_snapshot(const std::vector<SharedBackend>& backends,
                                                     const std::unordered_set<std::string>& changed,
                                                     bool metrics_resolved_ip,
                                                     const CircuitBreakerSettings& settings,
                                                     const CircuitTables* tables);

// Drops closed entries without history that nothing used for `idle` (address churn).
void sweep_circuit_tables(CircuitTables& tables, Clock::duration idle);

// "30s", "5.0012s", "250ms".
std::string duration_text(Clock::duration d);

class RetryBudget {
  public:
    explicit RetryBudget(const RetryBudgetSettings& settings, Clock::time_point now = Clock::now());
    bool try_acquire(Clock::time_point now = Clock::now());
    void record_response(Clock::time_point now = Clock::now());
    double tokens(Clock::time_point now = Clock::now());
    double refill_rate() const noexcept { return refill_rate_; }
    void add_retry() { retries_.fetch_add(1); }
    std::uint64_t retries() const { return retries_.load(); }

  private:
    void refill(Clock::time_point now);
    std::mutex outer_;
    std::mutex inner_;
    double tokens_;
    std::uint64_t max_tokens_;
    double refill_rate_;
    double max_retry_rate_;
    Clock::time_point last_refill_;
    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::uint64_t> retries_{0};
};

// The Retry-After seconds for an exhausted budget.
std::uint64_t retry_after_seconds(double tokens, double refill_rate);

}  // namespace tarvex::http_proxy::selection
