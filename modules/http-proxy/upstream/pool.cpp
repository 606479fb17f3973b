#include "modules/http-proxy/upstream/pool.hpp"

#include <functional>
#include <thread>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::upstream {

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

// Every pool's counters, for the gauges. Entries are added once per (worker, backend).
struct StatsRegistry {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::pair<std::string, std::weak_ptr<PoolCounters>>>>
        entries;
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
    bool notified = false;
};

std::size_t PoolKeyHash::operator()(const PoolKeyView& key) const noexcept {
    std::size_t h = std::hash<std::string_view>()(key.backend);
    if (key.client_ip)
        h ^= std::hash<std::string>()(key.client_ip->to_string()) * 31 + key.client_port;
    return h ^ (key.unix_socket ? 0x9e3779b9u : 0);
}

void set_pool_local_limit(std::uint64_t limit) {
    local_limit.store(limit == 0 ? 1 : limit);
}
std::uint64_t pool_local_limit() {
    return local_limit.load();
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
    }
    last.context = context;
    last.pool = pool;
    return pool;
}

void UpstreamConnectionPool::shutdown() {
    for (auto& [key, list] : idle_lists_) {
        for (auto& c : list->connections)
            c.sender.close();
        list->connections.clear();
        list->listed = false;
    }
    idle_lists_.clear();
    idle_ = 0;
    for (auto& [backend, stats] : stats_)
        stats->idle.store(0);
    for (auto* queue : {&waiters_}) {
        for (auto& w : *queue) {
            w->notified = true;
            w->timer.cancel();
        }
        queue->clear();
    }
    for (auto& [backend, queue] : backend_waiters_) {
        for (auto& w : queue) {
            w->notified = true;
            w->timer.cancel();
        }
        queue.clear();
    }
}

UpstreamConnectionPool::Stats& UpstreamConnectionPool::stats_for(std::string_view backend) {
    auto it = stats_.find(backend);
    if (it != stats_.end())
        return *it->second;
    auto stats = std::make_shared<Stats>();
    stats_.emplace(std::string(backend), stats);
    StatsRegistry& r = stats_registry();
    std::lock_guard lock(r.mutex);
    r.entries.push_back({worker_, {std::string(backend), stats}});
    return *stats;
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
    for (auto it = idle_lists_.begin(); it != idle_lists_.end() && idle_ > room;) {
        PoolIdleList& list = *it->second;
        while (!list.connections.empty() && idle_ > room) {
            list.connections.front().sender.close();
            list.connections.erase(list.connections.begin());
            --idle_;
            list.stats->idle.fetch_sub(1, std::memory_order_relaxed);
        }
        if (list.connections.empty()) {
            list.listed = false;
            it = idle_lists_.erase(it);
        } else {
            ++it;
        }
    }
}

UpstreamConnectionPool::TakeResult UpstreamConnectionPool::take(
    const PoolKeyView& key, std::optional<std::uint64_t> backend_limit,
    Clock::duration idle_timeout) {
    apply_limit();
    TakeResult result;
    if (backend_limit) {
        auto it = backend_counts_.find(key.backend);
        if (it != backend_counts_.end() && it->second >= *backend_limit) {
            result.status = TakeStatus::LimitReached;
            return result;
        }
    }
    std::optional<UpstreamConnection> taken;
    std::uint64_t removed = 0;
    auto list_it = idle_lists_.find(key);
    std::vector<UpstreamConnection> busy;
    const auto now = Clock::now();
    // The lease holds the key's list, made here the first time the key is met.
    std::shared_ptr<PoolIdleList> held;
    if (list_it != idle_lists_.end()) {
        held = list_it->second;
        auto& list = held->connections;
        while (!list.empty()) {
            UpstreamConnection c = std::move(list.back());
            list.pop_back();
            --idle_;
            ++removed;
            if (!c.sender || c.sender.is_closed() || now - c.last_use > idle_timeout) {
                c.sender.close();
                continue;
            }
            if (c.sender.is_ready()) {
                // The one look at the socket a reuse costs: a peer that closed it meanwhile.
                // A connection used a moment ago on which the event loop saw nothing come in
                // needs none: backends close connections that sat idle, and the loop would
                // have seen the close of one that was.
                if (!c.sender.probe(now - c.last_use < quiet_reuse_window))
                    continue;
                taken = std::move(c);
                break;
            }
            ++idle_;  // set aside, still counted until put back or taken
            --removed;
            busy.push_back(std::move(c));
        }
        if (!taken && outstanding_ + idle_ >= limit_ && !busy.empty()) {
            // The oldest busy one seen: the forwarding waits for it to become ready.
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
            idle_lists_.erase(list_it);
        }
    }
    Stats& stats = held ? *held->stats : stats_for(key.backend);
    if (removed > 0)
        stats.idle.fetch_sub(removed, std::memory_order_relaxed);
    if (!taken && outstanding_ + idle_ >= limit_) {
        result.status = TakeStatus::LimitReached;
        return result;
    }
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
        held->stats = &stats;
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
    if (lease.connection_) {
        UpstreamConnection c = std::move(*lease.connection_);
        lease.connection_.reset();
        const bool usable = keep && c.sender && !c.sender.is_closed() && !list.key.unix_socket;
        if (usable && outstanding_ + idle_ < limit_) {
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
        } else {
            c.sender.close();
        }
    }
    wake(list.key, lease.counts_backend_);
}

void UpstreamConnectionPool::wake(const PoolKey& key, bool counts_backend) {
    auto pop = [](std::list<std::shared_ptr<Waiter>>& queue) {
        while (!queue.empty()) {
            auto w = std::move(queue.front());
            queue.pop_front();
            if (!w->notified) {
                w->notified = true;
                w->timer.cancel();
                return true;
            }
        }
        return false;
    };
    if (counts_backend) {
        auto it = backend_waiters_.find(key.backend);
        if (it != backend_waiters_.end() && pop(it->second))
            return;
    }
    // A general waiter is only woken when this worker has room again.
    if (outstanding_ + idle_ < limit_ || idle_ > 0)
        pop(waiters_);
}

asio::awaitable<void> UpstreamConnectionPool::wait_for_slot(
    const PoolKey& key, std::optional<std::uint64_t> backend_limit) {
    auto self = shared_from_this();
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    std::list<std::shared_ptr<Waiter>>* queue = &waiters_;
    if (backend_limit && !key.unix_socket) {
        auto it = backend_counts_.find(key.backend);
        if (it != backend_counts_.end() && it->second >= *backend_limit)
            queue = &backend_waiters_[key.backend];
    }
    queue->push_back(waiter);
    auto at = std::prev(queue->end());
    // However the wait ends (woken, or abandoned with the request), the queue forgets it.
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

}  // namespace tarvex::upstream
