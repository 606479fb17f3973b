#include "http-client/pool.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_set>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::http_client {

namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> local_limit{[] {
    unsigned n = std::thread::hardware_concurrency();
    n = n == 0 ? 1 : n;
    return (16384 + n - 1) / n;
}()};

std::atomic<std::uint64_t> next_worker{1};

// How recently a pooled connection must have been used for its reuse to go without a look at
// the socket.
constexpr Clock::duration quiet_reuse_window = std::chrono::milliseconds(100);

// How many idle lists a worker keeps before it drops those that run empty.
constexpr std::size_t kept_empty_lists = 256;

// How long a request of a worker that holds its whole share waits before it borrows slots other
// workers leave unused: long enough for a burst that reaches one worker first to reach the
// others too (they then take their own shares, and nothing is closed to give slots back), short
// beside the time a burst takes over a handful of connections.
constexpr Clock::duration borrow_patience = std::chrono::milliseconds(100);

// Every pool's counters, for the gauges. Entries are added once per (worker, backend).
struct StatsRegistry {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::pair<std::string, std::weak_ptr<PoolCounters>>>>
        entries;
    // Entries of forgotten back ends are dropped when the list has doubled since the last
    // sweep, so a process whose gauges nobody reads does not keep one per back end ever seen.
    std::size_t sweep_at = 64;
};
StatsRegistry& stats_registry() {
    static auto* r = new StatsRegistry();
    return *r;
}

}  // namespace

struct UpstreamConnectionPool::Waiter {
    explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor)) {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer timer;
    // Under the registry's lock for waiters of the registry; on the worker's thread otherwise.
    bool notified = false;
    // A slot came with the wake-up (counted in the worker's held slots already).
    bool granted = false;
    // Waited its patience out: it may borrow.
    bool expired = false;
    // Its worker held less than its share: it takes borrowed slots back.
    bool reclaimer = false;
    std::uint64_t arrival = 0;
    PoolWorker* worker = nullptr;
};

// What other threads see of a worker: its held and idle slots, its waiters, its executor. On
// cache lines of its own: the worker writes its counts on every take and give-back.
struct alignas(64) PoolWorker {
    asio::any_io_executor executor;
    std::atomic<std::int64_t> held{0};
    std::atomic<std::int64_t> idle{0};
    std::weak_ptr<UpstreamConnectionPool> pool;
    // Under the registry's lock.
    std::deque<std::shared_ptr<UpstreamConnectionPool::Waiter>> queue;
    bool shed_pending = false;
};

namespace {

// The process-wide slot count and waiter registry.
struct SlotRegistry {
    std::atomic<std::uint64_t> limit{16384};
    std::atomic<std::int64_t> held{0};
    // Waiters registered and not yet woken, read without the lock by every give-back.
    std::atomic<std::uint64_t> waiting{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<PoolWorker>> workers;
    std::uint64_t arrivals = 0;
};
// Made before anything runs and never destroyed (threads may still give slots back while the
// process ends): every take and give-back reaches it without a guard of first use.
union UndestroyedSlots {
    constexpr UndestroyedSlots() : registry() {}
    ~UndestroyedSlots() {}
    SlotRegistry registry;
};
constinit UndestroyedSlots slot_registry;

SlotRegistry& slots() {
    return slot_registry.registry;
}

std::int64_t share() {
    return static_cast<std::int64_t>(local_limit.load(std::memory_order_relaxed));
}
std::int64_t limit_now() {
    return static_cast<std::int64_t>(slots().limit.load(std::memory_order_relaxed));
}

// One more slot of the process-wide count, when one is free.
bool take_free_slot() {
    SlotRegistry& r = slots();
    std::int64_t held = r.held.load();
    const std::int64_t limit = limit_now();
    while (held < limit) {
        if (r.held.compare_exchange_weak(held, held + 1))
            return true;
    }
    return false;
}

using WaiterPtr = std::shared_ptr<UpstreamConnectionPool::Waiter>;

void wake_waiter(const WaiterPtr& waiter, PoolWorker* here) {
    // A waiter's timer belongs to its thread; only that thread touches it.
    if (waiter->worker == here)
        waiter->timer.cancel();
    else
        asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

// Removes and returns the waiter a slot goes to: a reclaimer first (longest waiting), else a
// waiter of `local`, else the longest waiter that has waited its patience out. Under the lock.
WaiterPtr pick_waiter(SlotRegistry& r, PoolWorker* local) {
    std::deque<WaiterPtr>* best_queue = nullptr;
    std::size_t best_at = 0;
    int best_rank = 3;
    for (auto& worker : r.workers) {
        auto& queue = worker->queue;
        for (std::size_t i = 0; i < queue.size(); ++i) {
            const WaiterPtr& w = queue[i];
            const int rank = w->reclaimer ? 0 : worker.get() == local ? 1 : w->expired ? 2 : 3;
            if (rank < best_rank ||
                (rank == best_rank && rank < 3 && w->arrival < (*best_queue)[best_at]->arrival)) {
                best_queue = &queue;
                best_at = i;
                best_rank = rank;
            }
        }
    }
    if (!best_queue)
        return nullptr;
    WaiterPtr w = std::move((*best_queue)[best_at]);
    best_queue->erase(best_queue->begin() + static_cast<std::ptrdiff_t>(best_at));
    r.waiting.fetch_sub(1);
    return w;
}

void grant(const WaiterPtr& w, PoolWorker* here) {
    w->notified = true;
    w->granted = true;
    w->worker->held.fetch_add(1);
    wake_waiter(w, here);
}

// Hands free slots to waiters while there are both. Under the lock.
void serve(SlotRegistry& r, PoolWorker* local) {
    while (r.waiting.load() > 0 && r.held.load() < limit_now()) {
        WaiterPtr w = pick_waiter(r, local);
        if (!w)
            return;
        if (!take_free_slot()) {
            // Taken meanwhile by a worker within its share: back to the front.
            w->worker->queue.push_front(std::move(w));
            r.waiting.fetch_add(1);
            return;
        }
        grant(w, local);
    }
}

// Whether a worker holds more than its share. Under the lock.
bool someone_borrows(SlotRegistry& r) {
    const std::int64_t s = share();
    for (auto& worker : r.workers)
        if (worker->held.load() > s)
            return true;
    return false;
}

// Asks the workers holding idle connections beyond their share to close them for waiters that
// may take them. When nobody holds more than its share (threads of the server's own requests
// keep pools too, beside the workers the limit is divided among), a worker below its share has
// idle connections of any worker closed. Under the lock.
void ask_to_shed(SlotRegistry& r) {
    std::uint64_t wanted = 0;
    bool reclaiming = false;
    for (auto& worker : r.workers)
        for (const WaiterPtr& w : worker->queue)
            if (w->reclaimer || w->expired) {
                ++wanted;
                reclaiming = reclaiming || w->reclaimer;
            }
    const bool any_idle = reclaiming && !someone_borrows(r);
    const std::int64_t s = any_idle ? 0 : share();
    // The workers holding the most idle connections first. Their counts change on their own
    // threads while this one sorts: the sort goes by one reading of each, since a comparison
    // that changes its answer midway lets std::sort run past the ends of its range.
    std::vector<std::pair<std::int64_t, PoolWorker*>> order;
    order.reserve(r.workers.size());
    for (auto& worker : r.workers)
        order.emplace_back(worker->idle.load(), worker.get());
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [idle, worker] : order) {
        if (wanted == 0)
            break;
        const std::int64_t spare = std::min(worker->idle.load(), worker->held.load() - s);
        if (spare <= 0 || worker->shed_pending || !worker->queue.empty())
            continue;  // a worker with waiters of its own reuses its idle connections
        const auto count = std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(spare));
        wanted -= count;
        worker->shed_pending = true;
        asio::post(worker->executor, [pool = worker->pool, count, any_idle] {
            if (auto p = pool.lock())
                p->shed(count, any_idle);
        });
    }
}

}  // namespace

namespace {

// The key's fields compared cheapest first, the backend's text last, without a view made of
// the key (that copies the client's address).
bool same_key(const PoolKey& a, const PoolKeyView& b) noexcept {
    return a.unix_socket == b.unix_socket && a.client_port == b.client_port &&
           a.backend.size() == b.backend.size() &&
           a.client_ip.has_value() == b.client_ip.has_value() &&
           (!a.client_ip || *a.client_ip == *b.client_ip) &&
           std::memcmp(a.backend.data(), b.backend.data(), b.backend.size()) == 0;
}

}  // namespace

std::size_t PoolKeyHash::operator()(const PoolKeyView& key) const noexcept {
    std::size_t h = std::hash<std::string_view>()(key.backend);
    if (key.client_ip) {
        // The address's bytes, not its text: writing the text costs more than the rest of the
        // lookup.
        std::size_t a = 0;
        if (key.client_ip->is_v4()) {
            a = key.client_ip->to_v4().to_uint();
        } else {
            const auto bytes = key.client_ip->to_v6().to_bytes();
            a = std::hash<std::string_view>()(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
        h ^= (a * 0x9e3779b97f4a7c15ull) * 31 + key.client_port;
    }
    return h ^ (key.unix_socket ? 0x9e3779b9u : 0);
}

void set_pool_local_limit(std::uint64_t limit) {
    local_limit.store(limit == 0 ? 1 : limit);
}
std::uint64_t pool_local_limit() {
    return local_limit.load();
}

void set_pool_global_limit(std::uint64_t limit) {
    SlotRegistry& r = slots();
    r.limit.store(limit == 0 ? 1 : limit);
    // A higher limit serves waiters at once; a lower one is reached as slots are given back.
    std::lock_guard lock(r.mutex);
    serve(r, nullptr);
}

std::uint64_t pool_slots_held() {
    const std::int64_t held = slots().held.load();
    return held > 0 ? static_cast<std::uint64_t>(held) : 0;
}

std::vector<PoolStatisticsEntry> pool_statistics() {
    std::vector<PoolStatisticsEntry> out;
    StatsRegistry& r = stats_registry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.entries.begin(); it != r.entries.end();) {
        auto alive = it->second.second.lock();
        if (!alive) {
            it = r.entries.erase(it);
            continue;
        }
        out.push_back({it->first, it->second.first, alive->idle.load(), alive->outstanding.load()});
        ++it;
    }
    return out;
}

namespace {

// The pools of one I/O context, one per thread that runs it; destroyed with the context, so no
// connection outlives the reactor its sockets belong to.
class PoolService final : public asio::execution_context::service {
  public:
    using key_type = PoolService;
    static inline asio::execution_context::id id;
    explicit PoolService(asio::execution_context& context) : service(context) {}
    std::shared_ptr<UpstreamConnectionPool> for_thread(std::thread::id thread) {
        std::lock_guard lock(mutex_);
        auto& pool = pools_[thread];
        if (!pool)
            pool = std::make_shared<UpstreamConnectionPool>();
        return pool;
    }
    void shutdown() override {
        std::lock_guard lock(mutex_);
        for (auto& [thread, pool] : pools_)
            pool->shutdown();
        pools_.clear();
    }

  private:
    std::mutex mutex_;
    std::unordered_map<std::thread::id, std::shared_ptr<UpstreamConnectionPool>> pools_;
};

}  // namespace

std::shared_ptr<UpstreamConnectionPool> UpstreamConnectionPool::current(
    const asio::any_io_executor& executor) {
    struct Last {
        asio::execution_context* context = nullptr;
        std::weak_ptr<UpstreamConnectionPool> pool;
    };
    thread_local Last last;
    asio::execution_context* context = &asio::query(executor, asio::execution::context);
    if (last.context == context) {
        if (auto pool = last.pool.lock())
            return pool;
    }
    auto pool = asio::use_service<PoolService>(*context).for_thread(std::this_thread::get_id());
    if (pool->worker_.empty()) {
        pool->worker_ = fmt::format("ThreadId({})", next_worker.fetch_add(1));
        pool->limit_ = local_limit.load();
        pool->applied_ = pool->limit_;
        auto shared = std::make_shared<PoolWorker>();
        shared->executor = executor;
        shared->pool = pool;
        pool->shared_ = shared;
        SlotRegistry& r = slots();
        std::lock_guard lock(r.mutex);
        r.workers.push_back(std::move(shared));
    }
    last.context = context;
    last.pool = pool;
    return pool;
}

void UpstreamConnectionPool::shutdown() {
    std::int64_t closed = 0;
    for (auto& [key, list] : idle_lists_) {
        for (auto& c : list->connections) {
            c.sender.close();
            ++closed;
        }
        list->connections.clear();
        list->listed = false;
    }
    idle_lists_.clear();
    last_list_.reset();
    idle_ = 0;
    for (auto& [backend, stats] : stats_)
        stats->idle.store(0);
    for (auto& [backend, queue] : backend_waiters_) {
        for (auto& w : queue) {
            w->notified = true;
            w->timer.cancel();
        }
        queue.clear();
    }
    if (!shared_)
        return;
    SlotRegistry& r = slots();
    std::lock_guard lock(r.mutex);
    // The worker leaves the registry: nothing is posted to its executor any more, its waiters
    // go (they find the pool closed), and the slots of its idle connections and of those handed
    // to it are free again; leases still out give theirs back as they end.
    std::erase(r.workers, shared_);
    for (auto& w : shared_->queue) {
        w->notified = true;
        w->timer.cancel();
        r.waiting.fetch_sub(1);
    }
    shared_->queue.clear();
    closed += static_cast<std::int64_t>(reserved_);
    reserved_ = 0;
    shared_->idle.store(0);
    shared_->held.fetch_sub(closed);
    r.held.fetch_sub(closed);
    serve(r, nullptr);
}

std::uint64_t UpstreamConnectionPool::held() const noexcept {
    const std::int64_t held = shared_ ? shared_->held.load(std::memory_order_relaxed) : 0;
    return held > 0 ? static_cast<std::uint64_t>(held) : 0;
}

bool UpstreamConnectionPool::acquire_slot() {
    if (reserved_ > 0) {
        --reserved_;
        return true;
    }
    if (!shared_ || shared_->held.load(std::memory_order_relaxed) >= share())
        return false;  // beyond the share, a request waits its patience first
    if (!take_free_slot())
        return false;
    shared_->held.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void UpstreamConnectionPool::release_slot() {
    if (!shared_)
        return;
    shared_->held.fetch_sub(1, std::memory_order_relaxed);
    SlotRegistry& r = slots();
    r.held.fetch_sub(1);
    // Paired with the waiter's count before its own look at the slots: one of the two sees
    // the other.
    if (r.waiting.load() == 0)
        return;
    std::lock_guard lock(r.mutex);
    serve(r, shared_.get());
}

bool UpstreamConnectionPool::should_hand_over() const {
    if (!shared_)
        return false;
    SlotRegistry& r = slots();
    if (r.held.load() > limit_now())
        return true;  // over a lowered limit: pay it off
    if (r.waiting.load() == 0)
        return false;
    const bool borrowing = shared_->held.load() > share();
    std::lock_guard lock(r.mutex);
    // A worker below its share takes borrowed slots back (any slot, when nobody borrows); a
    // waiter out of patience elsewhere gets a borrowed one unless a waiter here will reuse it.
    const bool reclaim_any = !borrowing && !someone_borrows(r);
    if (!borrowing && !reclaim_any)
        return false;
    for (auto& worker : r.workers) {
        if (worker == shared_)
            continue;
        for (const auto& w : worker->queue)
            if (w->reclaimer || (borrowing && w->expired && shared_->queue.empty()))
                return true;
    }
    return false;
}

bool UpstreamConnectionPool::close_one_idle(const PoolKeyView* except) {
    for (auto it = idle_lists_.begin(); it != idle_lists_.end(); ++it) {
        PoolIdleList& list = *it->second;
        if (except && list.key.view() == *except)
            continue;
        for (auto c = list.connections.begin(); c != list.connections.end(); ++c) {
            if (c->sender && !c->sender.is_closed() && !c->sender.is_ready())
                continue;  // still busy with its last exchange
            c->sender.close();
            list.connections.erase(c);
            --idle_;
            list.stats->idle.fetch_sub(1, std::memory_order_relaxed);
            shared_->idle.store(static_cast<std::int64_t>(idle_), std::memory_order_relaxed);
            if (list.connections.empty() && idle_lists_.size() > kept_empty_lists) {
                list.listed = false;
                idle_lists_.erase(it);
            }
            return true;
        }
    }
    return false;
}

void UpstreamConnectionPool::shed(std::uint64_t count, bool within_share) {
    if (!shared_)
        return;
    {
        SlotRegistry& r = slots();
        std::lock_guard lock(r.mutex);
        shared_->shed_pending = false;
    }
    while (count > 0 && (within_share || shared_->held.load() > share()) &&
           close_one_idle(nullptr)) {
        --count;
        release_slot();
    }
}

std::shared_ptr<UpstreamConnectionPool::Stats>& UpstreamConnectionPool::stats_for(
    std::string_view backend, bool transient) {
    auto it = stats_.find(backend);
    if (it != stats_.end())
        return it->second;
    if (transient && transient_count_ >= forget_at_count_) {
        // Room for some more, from the least recently used idle ones, so that the next look
        // comes only after as many new ones; when too few are idle the bar rises past the
        // count, for the same reason.
        forget_idle_backends(Clock::now(), transient_backend_idle,
                             transient_backend_cap - transient_backend_cap / 8);
        forget_at_count_ = transient_count_ < transient_backend_cap
                               ? transient_backend_cap
                               : transient_count_ + transient_backend_cap / 8;
    }
    auto stats = std::make_shared<Stats>();
    stats->transient = transient;
    if (transient)
        ++transient_count_;
    {
        StatsRegistry& r = stats_registry();
        std::lock_guard lock(r.mutex);
        if (r.entries.size() >= r.sweep_at) {
            std::erase_if(r.entries, [](const auto& e) { return e.second.second.expired(); });
            r.sweep_at = std::max<std::size_t>(64, r.entries.size() * 2);
        }
        r.entries.push_back({worker_, {std::string(backend), stats}});
    }
    return stats_.emplace(std::string(backend), std::move(stats)).first->second;
}

void UpstreamConnectionPool::forget_idle_backends(Clock::time_point now, Clock::duration idle,
                                                  std::size_t cap) {
    next_forget_ = now + idle / 2;
    if (transient_count_ == 0)
        return;
    std::uint64_t closed = 0;
    for (auto& [key, list] : idle_lists_) {
        PoolCounters& stats = *list->stats;
        if (!stats.transient)
            continue;
        std::erase_if(list->connections, [&](UpstreamConnection& c) {
            if (c.sender && !c.sender.is_closed() && !c.sender.is_ready())
                return false;  // still busy with its last exchange
            if (c.sender && !c.sender.is_closed() && now - c.last_use <= stats.idle_timeout)
                return false;
            c.sender.close();
            ++closed;
            stats.idle.fetch_sub(1, std::memory_order_relaxed);
            return true;
        });
    }
    if (closed > 0) {
        idle_ -= closed;
        if (shared_)
            shared_->idle.store(static_cast<std::int64_t>(idle_), std::memory_order_relaxed);
        for (std::uint64_t n = closed; n > 0; --n)
            release_slot();
    }
    // Idle: no lease out, no connection kept or set aside, nobody waiting for it.
    std::vector<std::pair<Clock::time_point, std::string_view>> idle_ones;
    for (const auto& [backend, stats] : stats_) {
        if (!stats->transient || stats->idle.load(std::memory_order_relaxed) != 0 ||
            stats->outstanding.load(std::memory_order_relaxed) != 0)
            continue;
        if (auto c = backend_counts_.find(backend); c != backend_counts_.end() && c->second > 0)
            continue;
        if (auto w = backend_waiters_.find(backend);
            w != backend_waiters_.end() && !w->second.empty())
            continue;
        idle_ones.emplace_back(stats->last_take, backend);
    }
    std::sort(idle_ones.begin(), idle_ones.end());
    const Clock::time_point cutoff = now - idle;
    std::size_t excess = transient_count_ > cap ? transient_count_ - cap : 0;
    std::unordered_set<std::string_view> dropped;
    for (const auto& [last_take, backend] : idle_ones) {
        if (last_take >= cutoff && excess == 0)
            break;
        dropped.insert(backend);
        if (excess > 0)
            --excess;
    }
    if (dropped.empty())
        return;
    for (auto it = idle_lists_.begin(); it != idle_lists_.end();) {
        if (it->second->connections.empty() && dropped.contains(it->first.backend)) {
            it->second->listed = false;
            it = idle_lists_.erase(it);
        } else {
            ++it;
        }
    }
    if (last_list_ && dropped.contains(last_list_->key.backend))
        last_list_.reset();
    // The views point into the keys of `stats_`: the others go first.
    for (std::string_view backend : dropped) {
        if (auto c = backend_counts_.find(backend); c != backend_counts_.end())
            backend_counts_.erase(c);
        if (auto w = backend_waiters_.find(std::string(backend)); w != backend_waiters_.end())
            backend_waiters_.erase(w);
    }
    for (std::string_view backend : dropped)
        stats_.erase(stats_.find(backend));
    transient_count_ -= dropped.size();
}

void UpstreamConnectionPool::apply_limit() {
    const std::uint64_t wanted = local_limit.load(std::memory_order_relaxed);
    if (wanted == applied_)
        return;
    applied_ = wanted;
    const bool lower = wanted < limit_;
    limit_ = wanted;
    if (!lower)
        return;
    const std::uint64_t room = limit_ > outstanding_ ? limit_ - outstanding_ : 0;
    std::uint64_t closed = 0;
    for (auto it = idle_lists_.begin(); it != idle_lists_.end() && idle_ > room;) {
        PoolIdleList& list = *it->second;
        while (!list.connections.empty() && idle_ > room) {
            list.connections.front().sender.close();
            list.connections.erase(list.connections.begin());
            --idle_;
            ++closed;
            list.stats->idle.fetch_sub(1, std::memory_order_relaxed);
        }
        if (list.connections.empty()) {
            list.listed = false;
            it = idle_lists_.erase(it);
        } else {
            ++it;
        }
    }
    if (shared_)
        shared_->idle.store(static_cast<std::int64_t>(idle_), std::memory_order_relaxed);
    for (; closed > 0; --closed)
        release_slot();
}

std::shared_ptr<PoolIdleList> UpstreamConnectionPool::listed_list(const PoolKeyView& key) {
    // A worker mostly takes for the key it took for last: a look at that list's key spares
    // hashing the key and searching the map.
    if (last_list_ && last_list_->listed && same_key(last_list_->key, key))
        return last_list_;
    auto it = idle_lists_.find(key);
    if (it == idle_lists_.end())
        return nullptr;
    last_list_ = it->second;
    return it->second;
}

UpstreamConnectionPool::TakeResult UpstreamConnectionPool::take(
    const PoolKeyView& key, std::optional<std::uint64_t> backend_limit,
    Clock::duration idle_timeout, bool transient) {
    apply_limit();
    TakeResult result;
    if (backend_limit) {
        auto it = backend_counts_.find(key.backend);
        if (it != backend_counts_.end() && it->second >= *backend_limit) {
            // A slot handed to this request waits for it no longer: another may use it.
            if (reserved_ > 0) {
                --reserved_;
                release_slot();
            }
            result.status = TakeStatus::LimitReached;
            return result;
        }
    }
    std::optional<UpstreamConnection> taken;
    std::uint64_t removed = 0;
    // Connections the scan closed: their slots are free again.
    std::uint64_t closed = 0;
    std::vector<UpstreamConnection> busy;
    const auto now = Clock::now();
    if (transient_count_ != 0 && now >= next_forget_)
        forget_idle_backends(now, transient_backend_idle, transient_backend_cap);
    // The lease holds the key's list, made here the first time the key is met.
    std::shared_ptr<PoolIdleList> held = listed_list(key);
    if (held) {
        auto& list = held->connections;
        while (!list.empty()) {
            UpstreamConnection c = std::move(list.back());
            list.pop_back();
            --idle_;
            ++removed;
            if (!c.sender || c.sender.is_closed() || now - c.last_use > idle_timeout) {
                c.sender.close();
                ++closed;
                continue;
            }
            if (c.sender.is_ready()) {
                // The one look at the socket a reuse costs: a peer that closed it meanwhile.
                // A connection used a moment ago on which the event loop saw nothing come in
                // needs none: backends close connections that sat idle, and the loop would
                // have seen the close of one that was.
                if (!c.sender.probe(now - c.last_use < quiet_reuse_window)) {
                    ++closed;
                    continue;
                }
                taken = std::move(c);
                break;
            }
            ++idle_;  // set aside, still counted until put back or taken
            --removed;
            busy.push_back(std::move(c));
        }
        if (!taken && !busy.empty() && closed == 0 && reserved_ == 0 &&
            !(shared_ && shared_->held.load(std::memory_order_relaxed) < share() &&
              slots().held.load(std::memory_order_relaxed) < limit_now())) {
            // No room for a new connection: the oldest busy one seen, which the forwarding
            // waits for to become ready.
            taken = std::move(busy.back());
            busy.pop_back();
            --idle_;
            ++removed;
        }
        for (auto it = busy.rbegin(); it != busy.rend(); ++it)
            list.push_back(std::move(*it));
        // An emptied list stays for the give-back that refills it (most often the very next
        // one), unless the worker holds so many that keys met once (PROXY-header clients)
        // would pile up.
        if (list.empty() && idle_lists_.size() > kept_empty_lists) {
            held->listed = false;
            idle_lists_.erase(held->key);
        }
    }
    std::shared_ptr<Stats>* made = held ? nullptr : &stats_for(key.backend, transient);
    Stats& stats = held ? *held->stats : **made;
    if (stats.transient) {
        if (transient) {
            stats.last_take = now;
            stats.idle_timeout = idle_timeout;
        } else {
            // Also a backend of the configuration's fixed set: kept for good.
            stats.transient = false;
            --transient_count_;
        }
    }
    if (removed > 0) {
        stats.idle.fetch_sub(removed, std::memory_order_relaxed);
        if (shared_)
            shared_->idle.store(static_cast<std::int64_t>(idle_), std::memory_order_relaxed);
    }
    if (taken) {
        // A slot handed to this request is not needed for a pooled connection.
        if (reserved_ > 0) {
            --reserved_;
            ++closed;
        }
    } else if (closed > 0) {
        --closed;  // the slot of a closed one serves the new connection
    } else if (!acquire_slot() && !close_one_idle(&key)) {
        // Neither a free slot nor an idle connection of another backend of this worker whose
        // slot the new connection could take.
        result.status = TakeStatus::LimitReached;
        return result;
    }
    for (; closed > 0; --closed)
        release_slot();
    ++outstanding_;
    if (backend_limit) {
        auto it = backend_counts_.find(key.backend);
        if (it == backend_counts_.end())
            it = backend_counts_.emplace(std::string(key.backend), 0).first;
        ++it->second;
    }
    stats.outstanding.fetch_add(1, std::memory_order_relaxed);
    if (!held) {
        // Listed only once a connection comes back to it, as a list emptied and dropped is.
        held = std::make_shared<PoolIdleList>();
        held->key = key.owned();
        held->stats_owner = *made;
        held->stats = held->stats_owner.get();
        held->listed = false;
    }
    result.lease.list_ = std::move(held);
    result.lease.counts_backend_ = backend_limit.has_value();
    result.lease.pool_ = shared_from_this();
    result.lease.connection_ = std::move(taken);
    return result;
}

void UpstreamConnectionPool::give_back(PoolLease& lease, bool keep) {
    std::shared_ptr<PoolIdleList> held = std::move(lease.list_);
    PoolIdleList& list = *held;
    if (lease.counts_backend_) {
        auto it = backend_counts_.find(list.key.backend);
        if (it != backend_counts_.end() && it->second > 0)
            --it->second;
    }
    if (outstanding_ > 0)
        --outstanding_;
    Stats& stats = *list.stats;
    stats.outstanding.fetch_sub(1, std::memory_order_relaxed);
    bool kept = false;
    if (lease.connection_) {
        UpstreamConnection c = std::move(*lease.connection_);
        lease.connection_.reset();
        const bool usable = keep && c.sender && !c.sender.is_closed() && !list.key.unix_socket;
        // Nobody waits and the limit holds (as good as always): nothing to hand over.
        SlotRegistry& r = slots();
        const bool quiet =
            r.waiting.load() == 0 && r.held.load(std::memory_order_relaxed) <= limit_now();
        if (usable && (quiet || !should_hand_over())) {
            PoolIdleList* to = &list;
            if (!list.listed) {
                // Another lease may have listed a list of the same key meanwhile.
                auto [it, added] = idle_lists_.emplace(list.key, held);
                if (added)
                    list.listed = true;
                to = it->second.get();
            }
            to->connections.push_back(std::move(c));
            ++idle_;
            stats.idle.fetch_add(1, std::memory_order_relaxed);
            if (shared_)
                shared_->idle.store(static_cast<std::int64_t>(idle_), std::memory_order_relaxed);
            kept = true;
        } else {
            c.sender.close();
        }
    }
    // A slot given back without a connection to keep serves a waiter, of this worker first.
    if (!kept)
        release_slot();
    if (lease.counts_backend_ || slots().waiting.load() != 0)
        wake(list.key, lease.counts_backend_, kept);
}

void UpstreamConnectionPool::wake(const PoolKey& key, bool counts_backend, bool kept) {
    if (counts_backend) {
        auto it = backend_waiters_.find(key.backend);
        if (it != backend_waiters_.end()) {
            auto& queue = it->second;
            while (!queue.empty()) {
                auto w = std::move(queue.front());
                queue.pop_front();
                if (!w->notified) {
                    w->notified = true;
                    w->timer.cancel();
                    return;
                }
            }
        }
    }
    // A connection kept idle: a waiter of this worker takes again and reuses it.
    SlotRegistry& r = slots();
    if (!kept || !shared_ || r.waiting.load() == 0)
        return;
    std::lock_guard lock(r.mutex);
    if (shared_->queue.empty())
        return;
    WaiterPtr w = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    r.waiting.fetch_sub(1);
    w->notified = true;
    w->timer.cancel();
}

asio::awaitable<void> UpstreamConnectionPool::wait_for_slot(
    const PoolKey& key, std::optional<std::uint64_t> backend_limit) {
    auto self = shared_from_this();
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    if (backend_limit && !key.unix_socket) {
        auto it = backend_counts_.find(key.backend);
        if (it != backend_counts_.end() && it->second >= *backend_limit) {
            auto* queue = &backend_waiters_[key.backend];
            queue->push_back(waiter);
            auto at = std::prev(queue->end());
            // However the wait ends (woken, or abandoned with the request), the queue forgets
            // it.
            struct Leave {
                std::list<std::shared_ptr<Waiter>>* queue;
                std::list<std::shared_ptr<Waiter>>::iterator at;
                std::shared_ptr<Waiter> waiter;
                ~Leave() {
                    if (!waiter->notified)
                        queue->erase(at);
                }
            } leave{queue, at, waiter};
            while (!waiter->notified) {
                auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
                if (ec && !waiter->notified)
                    co_return;  // cancelled with the request
            }
            co_return;
        }
    }
    if (!shared_)
        co_return;
    SlotRegistry& r = slots();
    {
        std::lock_guard lock(r.mutex);
        r.waiting.fetch_add(1);
        // A look at the slots now that this waiter counts: one freed meanwhile is seen here or
        // by its giver.
        const bool below_share = shared_->held.load() < share();
        if (below_share && take_free_slot()) {
            r.waiting.fetch_sub(1);
            shared_->held.fetch_add(1);
            ++reserved_;
            co_return;
        }
        waiter->arrival = r.arrivals++;
        waiter->worker = shared_.get();
        waiter->reclaimer = below_share;
        shared_->queue.push_back(waiter);
        if (below_share)
            ask_to_shed(r);
    }
    // However the wait ends, the registry forgets the waiter, and a slot handed to it that no
    // take used goes on to the next.
    struct Leave {
        UpstreamConnectionPool* pool;
        WaiterPtr waiter;
        bool used = false;
        ~Leave() {
            SlotRegistry& r = slots();
            std::unique_lock lock(r.mutex);
            if (!waiter->notified) {
                auto& queue = pool->shared_->queue;
                if (auto it = std::find(queue.begin(), queue.end(), waiter); it != queue.end()) {
                    queue.erase(it);
                    r.waiting.fetch_sub(1);
                }
                waiter->notified = true;
            } else if (waiter->granted && !used) {
                lock.unlock();
                pool->release_slot();
            }
        }
    } leave{this, waiter};
    if (!waiter->reclaimer)
        waiter->timer.expires_after(borrow_patience);
    for (;;) {
        auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard lock(r.mutex);
            if (waiter->notified) {
                if (waiter->granted) {
                    leave.used = true;
                    ++reserved_;
                }
                co_return;
            }
            if (ec)
                co_return;  // cancelled with the request
            // Out of patience: it borrows a free slot, or has idle ones beyond other workers'
            // shares closed for it.
            waiter->expired = true;
            if (take_free_slot()) {
                auto& queue = shared_->queue;
                queue.erase(std::find(queue.begin(), queue.end(), waiter));
                r.waiting.fetch_sub(1);
                waiter->notified = true;
                shared_->held.fetch_add(1);
                ++reserved_;
                leave.used = true;
                co_return;
            }
            ask_to_shed(r);
        }
        waiter->timer.expires_at(asio::steady_timer::time_point::max());
    }
}

PoolLease::PoolLease(PoolLease&& o) noexcept
    : list_(std::move(o.list_)),
      counts_backend_(o.counts_backend_),
      pool_(std::move(o.pool_)),
      connection_(std::move(o.connection_)) {
    o.pool_.reset();
    o.connection_.reset();
}

PoolLease& PoolLease::operator=(PoolLease&& o) noexcept {
    if (this != &o) {
        release(true);
        list_ = std::move(o.list_);
        counts_backend_ = o.counts_backend_;
        pool_ = std::move(o.pool_);
        connection_ = std::move(o.connection_);
        o.pool_.reset();
        o.connection_.reset();
    }
    return *this;
}

PoolLease::~PoolLease() {
    release(true);
}

const PoolKey& PoolLease::key() const noexcept {
    static const PoolKey none;
    return list_ ? list_->key : none;
}

void PoolLease::release(bool keep) {
    if (!pool_) {
        if (connection_) {
            connection_->sender.close();
            connection_.reset();
        }
        return;
    }
    auto pool = std::move(pool_);
    pool_.reset();
    pool->give_back(*this, keep);
}

asio::awaitable<Readiness> wait_for_connection_ready(UpstreamConnection& connection,
                                                     Clock::duration idle_timeout) {
    if (!connection.sender)
        co_return Readiness::Unusable;
    const auto deadline = Clock::now() + idle_timeout;
    if (connection.sender.protocol() == UpstreamSender::Protocol::Http2) {
        if (connection.sender.is_closed())
            co_return Readiness::Unusable;
    } else {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!connection.sender.is_ready()) {
            if (connection.sender.is_closed())
                co_return Readiness::Unusable;
            if (Clock::now() >= deadline)
                co_return Readiness::TimedOut;
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    if (Clock::now() - connection.last_use > idle_timeout)
        co_return Readiness::Unusable;
    co_return Readiness::Ready;
}

}  // namespace tarvex::http_client
