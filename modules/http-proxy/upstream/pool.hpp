#pragma once

// The per-worker pool of upstream connections. Each primary thread keeps its own pool, reached
// only from that thread, so it takes no lock: leases of idle connections (most recently
// returned first) or of room for a new one, a limit over all backends (this worker's share of
// the process-wide limit) and an optional one per backend, and requests parked in this
// worker's own queues when a limit is reached.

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

#include "modules/http-proxy/upstream/upstream_sender.hpp"

namespace tarvex::upstream {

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
};

// One key's idle connections in one worker's pool (most recently returned last; a vector keeps
// its room, so a give-back allocates nothing), with the key and its backend's counters: a lease
// holds it, so that giving back neither copies the key nor looks it up again.
struct PoolIdleList {
    PoolKey key;
    PoolCounters* stats = nullptr;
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

// This worker's share of the process-wide limit; the proxy module sets it per generation.
void set_pool_local_limit(std::uint64_t limit);
std::uint64_t pool_local_limit();

class UpstreamConnectionPool : public std::enable_shared_from_this<UpstreamConnectionPool> {
  public:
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

    TakeResult take(const PoolKeyView& key, std::optional<std::uint64_t> backend_limit,
                    Clock::duration idle_timeout);
    TakeResult take(const PoolKey& key, std::optional<std::uint64_t> backend_limit,
                    Clock::duration idle_timeout) {
        return take(key.view(), backend_limit, idle_timeout);
    }
    // Waits until a give-back on this worker makes room (per-backend waiters first). A waiter
    // dropped before it is woken leaves its queue.
    boost::asio::awaitable<void> wait_for_slot(const PoolKey& key,
                                               std::optional<std::uint64_t> backend_limit);

    std::uint64_t outstanding() const noexcept { return outstanding_; }
    std::uint64_t idle() const noexcept { return idle_; }
    std::uint64_t limit() const noexcept { return limit_; }

    // Used by leases and guards.
    void give_back(PoolLease& lease, bool keep);

  private:
    struct Waiter;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>()(text);
        }
    };
    using Stats = PoolCounters;
    Stats& stats_for(std::string_view backend);
    void apply_limit();
    void wake(const PoolKey& key, bool counts_backend);

    std::unordered_map<PoolKey, std::shared_ptr<PoolIdleList>, PoolKeyHash, PoolKeyEqual>
        idle_lists_;
    std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> backend_counts_;
    std::unordered_map<std::string, std::shared_ptr<Stats>, TextHash, std::equal_to<>> stats_;
    std::uint64_t outstanding_ = 0;
    std::uint64_t idle_ = 0;
    std::uint64_t limit_ = 0;
    std::uint64_t applied_ = 0;
    std::string worker_;
    // Waiters of this worker: per backend (waiting on the backend's own limit) and general.
    std::unordered_map<std::string, std::list<std::shared_ptr<Waiter>>> backend_waiters_;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

// Waits until an idle connection handed out by a take is ready (HTTP/1.1: its exchange is
// over) within `idle_timeout`.
enum class Readiness : std::uint8_t { Ready, Unusable, TimedOut };
boost::asio::awaitable<Readiness> wait_for_connection_ready(UpstreamConnection& connection,
                                                            Clock::duration idle_timeout);

}  // namespace tarvex::upstream
