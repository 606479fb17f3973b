#pragma once

// The per-worker pool of upstream connections. Each primary thread keeps its own pool, reached
// only from that thread: leases of idle connections (most recently returned first) or of room
// for a new one, and an optional limit per backend with requests parked in this worker's own
// queues when it is reached.
//
// The limit over all backends is one count for the whole process: every connection a pool
// holds, in use, idle or being opened, takes one of its slots. Each worker may always hold up
// to its share of the limit (the limit divided among the workers); beyond that it borrows
// slots other workers leave unused, once its request has waited a moment (so that a burst that
// reaches one worker first does not take the slots of workers it is about to reach). A worker
// below its share that finds no slot takes borrowed ones back: the borrowers close idle
// connections beyond their share for it, and close connections given back rather than keep
// them. A freed slot serves a waiter of the same worker first, else the longest waiter
// anywhere. The slot count is atomic: a request that reuses an idle connection, or opens one
// within its worker's share, takes no lock; the process-wide registry of waiters is locked
// only while somebody waits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http-client/upstream_sender.hpp"

namespace tarvex::http_client {

using Clock = std::chrono::steady_clock;

// What may share connections: the backend (a text naming everything that makes a connection
// to it: URL, address, socket path, TLS material) and, for connections that start with a
// PROXY header, the client's address and port.
struct PoolKeyView;
struct PoolKey {
    std::string backend;
    std::optional<boost::asio::ip::address> client_ip;
    std::uint16_t client_port = 0;
    bool unix_socket = false;
    bool operator==(const PoolKey&) const = default;
    PoolKeyView view() const noexcept;
};

// The same key without a copy of the backend's text, for lookups: a caller that keeps the text
// elsewhere takes a lease without making a key of its own.
struct PoolKeyView {
    std::string_view backend;
    std::optional<boost::asio::ip::address> client_ip;
    std::uint16_t client_port = 0;
    bool unix_socket = false;
    bool operator==(const PoolKeyView&) const = default;
    PoolKey owned() const {
        return PoolKey{std::string(backend), client_ip, client_port, unix_socket};
    }
};

inline PoolKeyView PoolKey::view() const noexcept {
    return PoolKeyView{backend, client_ip, client_port, unix_socket};
}

struct PoolKeyHash {
    using is_transparent = void;
    std::size_t operator()(const PoolKeyView& key) const noexcept;
    std::size_t operator()(const PoolKey& key) const noexcept { return (*this)(key.view()); }
};

struct PoolKeyEqual {
    using is_transparent = void;
    bool operator()(const PoolKey& a, const PoolKey& b) const noexcept { return a == b; }
    bool operator()(const PoolKeyView& a, const PoolKey& b) const noexcept { return a == b.view(); }
    bool operator()(const PoolKey& a, const PoolKeyView& b) const noexcept { return a.view() == b; }
};

struct UpstreamConnection {
    UpstreamSender sender;
    Clock::time_point last_use{};
};

class UpstreamConnectionPool;

// One worker's counts for one backend.
struct PoolCounters {
    std::atomic<std::uint64_t> idle{0};
    std::atomic<std::uint64_t> outstanding{0};
    // The worker's own (no other thread reads them): a backend not of the configuration's
    // fixed set (named by a request, or found by a lookup) and its last take, so that the
    // worker forgets it once it is idle.
    bool transient = false;
    Clock::time_point last_take{};
    Clock::duration idle_timeout{};
};

// How long a transient backend's counts stay once nothing uses it, and how many transient
// backends a worker keeps counts for (idle ones beyond that are forgotten, least recently
// used first).
inline constexpr Clock::duration transient_backend_idle = std::chrono::seconds(60);
inline constexpr std::size_t transient_backend_cap = 1024;

// One key's idle connections in one worker's pool (most recently returned last; a vector keeps
// its room, so a give-back allocates nothing), with the key and its backend's counters: a lease
// holds it, so that giving back neither copies the key nor looks it up again.
struct PoolIdleList {
    PoolKey key;
    PoolCounters* stats = nullptr;
    // Keeps `stats` alive when the pool forgets the backend while the list is still held.
    std::shared_ptr<PoolCounters> stats_owner;
    std::vector<UpstreamConnection> connections;
    // Whether the pool still lists it; one dropped while a lease held it is listed again when
    // a connection comes back to it.
    bool listed = true;
};

// Permission to use one connection slot: with an idle connection, or to open a new one. Given
// back when dropped.
class PoolLease {
  public:
    PoolLease() = default;
    PoolLease(PoolLease&& o) noexcept;
    PoolLease& operator=(PoolLease&& o) noexcept;
    ~PoolLease();

    const PoolKey& key() const noexcept;
    std::optional<UpstreamConnection>& connection() noexcept { return connection_; }
    bool valid() const noexcept { return pool_ != nullptr; }
    // Gives the slot back now, keeping the connection when `keep` (and it is still usable).
    void release(bool keep = true);

  private:
    friend class UpstreamConnectionPool;

    // The key's idle list in the pool, which keeps the counters it points to as long as itself.
    std::shared_ptr<PoolIdleList> list_;
    bool counts_backend_ = false;
    std::shared_ptr<UpstreamConnectionPool> pool_;
    std::optional<UpstreamConnection> connection_;
};

struct PoolStatisticsEntry {
    std::string worker;  // "ThreadId(n)"
    std::string backend;
    std::uint64_t idle = 0;
    std::uint64_t outstanding = 0;
};

// Every worker's idle and outstanding counts per backend.
std::vector<PoolStatisticsEntry> pool_statistics();

// This worker's share of the process-wide limit, and that limit; the proxy module sets them per
// generation.
void set_pool_local_limit(std::uint64_t limit);
std::uint64_t pool_local_limit();
void set_pool_global_limit(std::uint64_t limit);
// Slots held by every worker's pool together (connections in use, idle or being opened).
std::uint64_t pool_slots_held();

struct PoolWorker;

class UpstreamConnectionPool : public std::enable_shared_from_this<UpstreamConnectionPool> {
  public:
    struct Waiter;
    // The pool of the current thread and of the I/O context the caller runs on, made on first
    // use; it lives as long as that context (its connections belong to it).
    static std::shared_ptr<UpstreamConnectionPool> current(
        const boost::asio::any_io_executor& executor);
    // Closes every idle connection (the context is going away).
    void shutdown();

    enum class TakeStatus : std::uint8_t { Lease, LimitReached };
    struct TakeResult {
        TakeStatus status = TakeStatus::Lease;
        PoolLease lease;
    };

    // `transient`: the backend is not of the configuration's fixed set; its counts are
    // forgotten once it has been idle for a while, or when the worker holds too many.
    TakeResult take(const PoolKeyView& key, std::optional<std::uint64_t> backend_limit,
                    Clock::duration idle_timeout, bool transient = false);
    TakeResult take(const PoolKey& key, std::optional<std::uint64_t> backend_limit,
                    Clock::duration idle_timeout, bool transient = false) {
        return take(key.view(), backend_limit, idle_timeout, transient);
    }
    // Backends this worker keeps counts for, and how many of them are transient.
    std::size_t backends_tracked() const noexcept { return stats_.size(); }
    std::size_t transient_backends() const noexcept { return transient_count_; }
    // Closes the idle connections of transient backends that have outlived their backend's
    // idle timeout (no take of the key may come to close them), then forgets the transient
    // backends idle since before `now - idle`, and beyond `cap` the least recently used idle
    // ones. Takes run it themselves, at most twice per idle period.
    void forget_idle_backends(Clock::time_point now, Clock::duration idle, std::size_t cap);
    // Waits until a slot is handed to this request, or a connection comes back to this worker
    // that it may reuse (per-backend waiters: until a lease of that backend is given back
    // here). A waiter dropped before it is woken leaves its queue, handing on a slot it was
    // given.
    boost::asio::awaitable<void> wait_for_slot(const PoolKey& key,
                                               std::optional<std::uint64_t> backend_limit);

    std::uint64_t outstanding() const noexcept { return outstanding_; }
    std::uint64_t idle() const noexcept { return idle_; }
    std::uint64_t limit() const noexcept { return limit_; }
    // Slots this worker holds: outstanding + idle + those handed to its waiters.
    std::uint64_t held() const noexcept;

    // Used by leases and guards.
    void give_back(PoolLease& lease, bool keep);
    // Closes up to `count` idle connections beyond this worker's share (or within it, when
    // `within_share`) and hands their slots on (asked for by a worker that waits).
    void shed(std::uint64_t count, bool within_share = false);

  private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>()(text);
        }
    };
    using Stats = PoolCounters;
    std::shared_ptr<Stats>& stats_for(std::string_view backend, bool transient);
    void apply_limit();
    void wake(const PoolKey& key, bool counts_backend, bool kept);
    // A slot for a new connection without waiting: one handed to this worker, or a free one
    // within the share.
    bool acquire_slot();
    // Frees one slot of this worker's (a connection closed, a lease without one given back).
    void release_slot();
    // Whether a connection given back should be closed so that its slot serves another worker.
    bool should_hand_over() const;
    // Closes one ready idle connection of a key other than `except` (its slot stays held).
    bool close_one_idle(const PoolKeyView* except);

    // The listed list of the key, or null.
    std::shared_ptr<PoolIdleList> listed_list(const PoolKeyView& key);

    std::unordered_map<PoolKey, std::shared_ptr<PoolIdleList>, PoolKeyHash, PoolKeyEqual>
        idle_lists_;
    // The list the last take found listed; it is used again while it stays listed.
    std::shared_ptr<PoolIdleList> last_list_;
    std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> backend_counts_;
    std::unordered_map<std::string, std::shared_ptr<Stats>, TextHash, std::equal_to<>> stats_;
    std::uint64_t outstanding_ = 0;
    std::uint64_t idle_ = 0;
    std::uint64_t limit_ = 0;
    std::uint64_t applied_ = 0;
    // Slots handed to this worker's waiters, not yet used by a take.
    std::uint64_t reserved_ = 0;
    std::shared_ptr<PoolWorker> shared_;
    std::string worker_;
    // Waiters of this worker on a backend's own limit (the others wait in the process-wide
    // registry).
    std::unordered_map<std::string, std::list<std::shared_ptr<Waiter>>> backend_waiters_;
    std::size_t transient_count_ = 0;
    // When a take next looks for idle transient backends to forget, and at how many transient
    // backends a new one has some forgotten first (raised past the count when none could be,
    // so that a worker whose transient backends are all in use does not look on every take).
    Clock::time_point next_forget_{};
    std::size_t forget_at_count_ = transient_backend_cap;
};

// Waits until an idle connection handed out by a take is ready (HTTP/1.1: its exchange is
// over) within `idle_timeout`.
enum class Readiness : std::uint8_t { Ready, Unusable, TimedOut };
boost::asio::awaitable<Readiness> wait_for_connection_ready(UpstreamConnection& connection,
                                                            Clock::duration idle_timeout);

}  // namespace tarvex::http_client
