#pragma once

// Backend selection: an affinity pick from a consistent-hash ring, else one of five
// algorithms, then the circuit breaker's admission; and the per-backend tables the algorithms
// read (active connections, latency averages, slow-start penalty).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "modules/http-proxy/selection/circuit_breaker.hpp"

namespace tarvex::http_proxy::selection {

// The calling thread's generator.
std::mt19937_64& thread_rng();

// A backend's in-flight count. Requests whose selection reads the counts (it chose among
// several candidates by them) count on one line, which their selection reads anyway. The others
// (one candidate, or an algorithm that reads no counts) count on a share of their thread's, on a
// line of its own: every worker adds and takes back a share on every request it sends there, and
// one count written by all of them would move its line between their cores each time (threads
// beyond the number of shares use one with another thread). A reader sums them all; shares
// nobody writes stay in its cache.
struct ActiveCounter {
    static constexpr std::size_t share_count = 16;
    struct alignas(64) Share {
        std::atomic<std::int64_t> active{0};
    };
    // The calling thread's share.
    std::atomic<std::int64_t>& own_share() noexcept;
    // The sum. A share taken on one thread and given back on another leaves one share above and
    // one below zero: only the sum counts.
    std::uint64_t load() const noexcept {
        std::int64_t sum = counted.active.load(std::memory_order_relaxed);
        for (const Share& share : shares)
            sum += share.active.load(std::memory_order_relaxed);
        return sum > 0 ? static_cast<std::uint64_t>(sum) : 0;
    }

    Share counted;
    std::array<Share, share_count> shares;
    // Read on every request and written about once a second: apart from the counts.
    alignas(64) std::atomic<Clock::rep> touched{0};
};

// One share of a backend's in-flight counter, given back when dropped.
class ConnectionGuard {
  public:
    ConnectionGuard() = default;
    // `spread`: counted on the thread's share rather than on the line selections read.
    explicit ConnectionGuard(std::shared_ptr<ActiveCounter> c, bool spread = true)
        : counter_(c.get()), share_(place(*c, spread)), owner_(std::move(c)) {
        share_->fetch_add(1, std::memory_order_relaxed);
    }
    // A share of `counter`, which `owner` keeps alive (the counter itself, or a backend whose
    // memo holds it): holding a backend this thread copied takes no count that other workers
    // also change.
    ConnectionGuard(ActiveCounter* counter, std::shared_ptr<const void> owner, bool spread = true)
        : counter_(counter), share_(place(*counter, spread)), owner_(std::move(owner)) {
        share_->fetch_add(1, std::memory_order_relaxed);
    }
    ConnectionGuard(ConnectionGuard&& o) noexcept
        : counter_(std::exchange(o.counter_, nullptr)),
          share_(std::exchange(o.share_, nullptr)),
          owner_(std::move(o.owner_)) {}
    ConnectionGuard& operator=(ConnectionGuard&& o) noexcept {
        if (this != &o) {
            reset();
            counter_ = std::exchange(o.counter_, nullptr);
            share_ = std::exchange(o.share_, nullptr);
            owner_ = std::move(o.owner_);
        }
        return *this;
    }
    ~ConnectionGuard() { reset(); }
    void reset() {
        if (counter_) {
            // Given back to the share it was taken from, whichever thread drops it.
            share_->fetch_sub(1, std::memory_order_relaxed);
            touch_stamp(counter_->touched);
            counter_ = nullptr;
            share_ = nullptr;
            owner_.reset();
        }
    }

  private:
    static std::atomic<std::int64_t>* place(ActiveCounter& c, bool spread) noexcept {
        return spread ? &c.own_share() : &c.counted.active;
    }

    ActiveCounter* counter_ = nullptr;
    std::atomic<std::int64_t>* share_ = nullptr;
    std::shared_ptr<const void> owner_;
};

class ConnectionTracker {
  public:
    std::shared_ptr<ActiveCounter> counter(const UpstreamBackend& backend);
    // One share of the backend's counter (its entry made when missing); `spread` as for the
    // guard: false for a request whose selection read the counts.
    ConnectionGuard take(const SharedBackend& backend, bool spread = true);
    // The backend's in-flight count (its entry made when missing), without touching it.
    std::uint64_t load(const UpstreamBackend& backend);
    std::optional<std::uint64_t> active(const UpstreamBackend& backend) const;
    void sweep(Clock::duration idle);
    bool erase_unused(const std::string& identity) { return table_.erase_unused(identity); }
    std::size_t size() const { return table_.size(); }

  private:
    SharedTable<ActiveCounter> table_;
};

struct BackendLatency {
    std::mutex mutex;
    double average = 0;
    std::uint64_t samples = 0;
    Clock::time_point last_update{};
};

class LatencyTable {
  public:
    void record(const UpstreamBackend& backend, double seconds,
                Clock::time_point now = Clock::now());
    // The decayed average, or none without samples.
    std::optional<double> decayed(const UpstreamBackend& backend,
                                  Clock::time_point now = Clock::now()) const;
    std::optional<double> average(const UpstreamBackend& backend) const;
    // How many responses the average has seen (0 without an entry).
    std::uint64_t samples(const UpstreamBackend& backend) const;
    void sweep(Clock::duration idle);
    bool erase_unused(const std::string& identity) { return table_.erase_unused(identity); }
    std::size_t size() const { return table_.size(); }

  private:
    SharedTable<BackendLatency> table_;
};

// Smooth weighted round robin over candidate positions. Picks run concurrently on every worker
// without a lock: each slot is updated with atomic adds. Only a change of the candidate count
// takes the lock, to switch to a slot block of the new length (carrying the values over), so
// that a pick still working on the old block touches memory that stays valid.
class RoundRobinState {
  public:
    RoundRobinState() = default;
    RoundRobinState(const RoundRobinState&) = delete;
    RoundRobinState& operator=(const RoundRobinState&) = delete;

    std::size_t pick(std::span<const std::uint32_t> weights);

  private:
    struct Slots {
        explicit Slots(std::size_t n) : size(n), values(new std::atomic<std::int64_t>[n]) {
            for (std::size_t i = 0; i < n; ++i)
                values[i].store(0, std::memory_order_relaxed);
        }
        const std::size_t size;
        std::unique_ptr<std::atomic<std::int64_t>[]> values;
    };
    Slots* resize(std::size_t count);

    std::atomic<Slots*> current_{nullptr};
    std::mutex resize_mutex_;
    // One block per length used so far, kept for the state's lifetime: a length that comes
    // back reuses its block, so the blocks stay as few as the distinct candidate counts.
    std::vector<std::unique_ptr<Slots>> blocks_;
};

class AffinityRing {
  public:
    // The backend index the key maps to, skipping excluded indices.
    std::optional<std::size_t> lookup(std::string_view key,
                                      const std::vector<SharedBackend>& backends,
                                      const std::vector<bool>& excluded);
    std::size_t points() const;

  private:
    mutable std::shared_mutex mutex_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> points_;
    std::size_t count_ = 0;
    std::uint64_t fingerprint_ = 0;
    bool built_ = false;
};

std::uint64_t ring_hash(std::string_view text);

// The shared state of one load balancer (one `proxy` block).
struct LoadBalancerState {
    RoundRobinState round_robin;
    AffinityRing ring;
};

// The backends one request has been sent to, by identity. A request tries few, so they sit
// in place without a hash table: nothing is allocated until the fifth.
class TriedBackends {
  public:
    bool contains(const std::string& identity) const {
        for (const SharedBackend& b : list_)
            if (b->identity == identity)
                return true;
        return false;
    }
    void insert(const SharedBackend& backend) {
        if (!contains(backend->identity))
            list_.push_back(backend);
    }
    std::size_t size() const noexcept { return list_.size(); }
    auto begin() const noexcept { return list_.begin(); }
    auto end() const noexcept { return list_.end(); }

  private:
    boost::container::small_vector<SharedBackend, 4> list_;
};

struct SelectorState {
    const std::vector<SharedBackend>* backends = nullptr;
    LoadBalancingAlgorithm algorithm = LoadBalancingAlgorithm::TwoRandom;
    RoundRobinState* round_robin = nullptr;
    AffinityRing* ring = nullptr;
    std::optional<std::string> affinity_key;
    ConnectionTracker* tracker = nullptr;
    LatencyTable* latency = nullptr;
    CircuitTables* circuits = nullptr;
    const CircuitBreakerSettings* circuit_settings = nullptr;
    CircuitLogContext log;

    std::vector<SharedBackend> already_tried;
    std::vector<SharedBackend> circuit_open;
    std::vector<SharedBackend> overloaded;
    TriedBackends tried;
    std::unordered_set<std::string> changed;
};

struct AffinityPick {
    bool computed = false;
    std::optional<std::size_t> index;
};

// The scores of one two-candidate draw (none for the other algorithms), held in place: the
// chosen candidate's first.
class CandidateScores {
  public:
    CandidateScores() = default;
    CandidateScores(double chosen, double other) noexcept : values_{chosen, other}, size_(2) {}
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept { size_ = 0; }
    double operator[](std::size_t i) const noexcept { return values_[i]; }
    const double* begin() const noexcept { return values_.data(); }
    const double* end() const noexcept { return values_.data() + size_; }

  private:
    std::array<double, 2> values_{};
    std::uint8_t size_ = 0;
};

struct SelectionOutcome {
    CandidateScores scores;
    std::vector<SharedBackend> already_tried;
    std::vector<SharedBackend> circuit_open;
    std::vector<SharedBackend> overloaded;
    SharedBackend backend;
    std::optional<ConnectionGuard> guard;
};

std::optional<SelectionOutcome> select_backend(SelectorState& state,
                                               std::vector<std::size_t>& candidates,
                                               AffinityPick& pick, std::vector<bool>& excluded);

std::uint64_t slow_start_penalty(const CircuitTables* circuits, Duration slow_start,
                                 const UpstreamBackend& backend,
                                 Clock::time_point now = Clock::now());

double p2c_ewma_score(const SelectorState& state, const UpstreamBackend& backend,
                      Clock::time_point now = Clock::now());

}  // namespace tarvex::http_proxy::selection
