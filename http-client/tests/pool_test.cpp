// The per-worker pool: which leases share a connection, what a lease keeps of its key, the
// idle lists a worker drops and makes again, and the one slot count all workers share.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "http-client/http1_client.hpp"
#include "http-client/pool.hpp"
#include "http-client/upstream_stream.hpp"

namespace tarvex::http_client {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

constexpr auto idle_limit = std::chrono::seconds(30);

class PoolTest : public ::testing::Test {
  protected:
    // An open HTTP/1.1 connection with no exchange under way; its peer stays open with the test.
    UpstreamConnection open_connection() {
        local::socket ours(io), theirs(io);
        asio::local::connect_pair(ours, theirs);
        peers.push_back(std::move(theirs));
        auto h1 = std::make_shared<Http1Connection>(make_plain_stream(std::move(ours)));
        return UpstreamConnection{UpstreamSender(std::move(h1)), Clock::now()};
    }

    // Takes a lease for `key`, gives it a new connection and gives it back.
    Http1Connection* park_new(UpstreamConnectionPool& pool, const PoolKey& key) {
        auto taken = pool.take(key, std::nullopt, idle_limit);
        EXPECT_EQ(taken.status, UpstreamConnectionPool::TakeStatus::Lease);
        EXPECT_FALSE(taken.lease.connection());
        taken.lease.connection() = open_connection();
        Http1Connection* h1 = taken.lease.connection()->sender.http1();
        taken.lease.release(true);
        return h1;
    }

    static Http1Connection* taken_connection(UpstreamConnectionPool::TakeResult& taken) {
        auto& c = taken.lease.connection();
        return c ? c->sender.http1() : nullptr;
    }

    asio::io_context io;
    std::vector<local::socket> peers;
    std::shared_ptr<UpstreamConnectionPool> pool =
        UpstreamConnectionPool::current(io.get_executor());
};

TEST_F(PoolTest, OnlyTheSameKeyReusesAConnection) {
    const auto address = asio::ip::make_address("192.0.2.7");
    const PoolKey parked{"http://a|||000|0x0|0x0", address, 4000, false};
    Http1Connection* h1 = park_new(*pool, parked);
    struct Case {
        const char* what;
        PoolKey key;
    };
    const std::vector<Case> others = {
        {"other backend", {"http://b|||000|0x0|0x0", address, 4000, false}},
        {"other client address",
         {parked.backend, asio::ip::make_address("192.0.2.8"), 4000, false}},
        {"other client port", {parked.backend, address, 4001, false}},
        {"no client", {parked.backend, std::nullopt, 0, false}},
    };
    // Once more after the parked key's list was the last one found: the pool remembers it, and
    // the other keys still miss it.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : others) {
            auto taken = pool->take(c.key, std::nullopt, idle_limit);
            ASSERT_EQ(taken.status, UpstreamConnectionPool::TakeStatus::Lease) << c.what;
            EXPECT_EQ(taken_connection(taken), nullptr) << c.what << " round " << round;
            EXPECT_EQ(pool->idle(), 1u) << c.what << " round " << round;
        }
        if (round == 0) {
            auto taken = pool->take(parked, std::nullopt, idle_limit);
            ASSERT_EQ(taken_connection(taken), h1);
            taken.lease.release(true);
        }
    }
    auto again = pool->take(parked, std::nullopt, idle_limit);
    EXPECT_EQ(taken_connection(again), h1);
    EXPECT_EQ(pool->idle(), 0u);
    EXPECT_EQ(pool->outstanding(), 1u);
}

TEST_F(PoolTest, ALeaseKeepsItsKeyWhenTheCallersTextChanges) {
    std::string text = "http://127.0.0.1:8080|||000|0x0|0x0";
    const PoolKey original{text, std::nullopt, 0, false};
    Http1Connection* h1 = nullptr;
    {
        auto taken =
            pool->take(PoolKeyView{text, std::nullopt, 0, false}, std::nullopt, idle_limit);
        ASSERT_EQ(taken.status, UpstreamConnectionPool::TakeStatus::Lease);
        // The caller's text is reused for another key while the lease is out.
        text.replace(0, text.size(), text.size(), 'x');
        EXPECT_EQ(taken.lease.key(), original);
        taken.lease.connection() = open_connection();
        h1 = taken.lease.connection()->sender.http1();
    }
    EXPECT_EQ(pool->idle(), 1u);
    auto other = pool->take(PoolKeyView{text, std::nullopt, 0, false}, std::nullopt, idle_limit);
    EXPECT_EQ(taken_connection(other), nullptr);
    auto again = pool->take(original, std::nullopt, idle_limit);
    EXPECT_EQ(taken_connection(again), h1);
}

TEST_F(PoolTest, AListDroppedWhileLeasedTakesItsConnectionBack) {
    // Enough keys that a list run empty is dropped at once.
    std::vector<PoolKey> keys;
    for (int i = 0; i < 300; ++i)
        keys.push_back(PoolKey{"backend-" + std::to_string(i), std::nullopt, 0, false});
    std::vector<Http1Connection*> parked;
    for (const PoolKey& key : keys)
        parked.push_back(park_new(*pool, key));
    ASSERT_EQ(pool->idle(), keys.size());
    for (int round = 0; round < 2; ++round) {
        auto taken = pool->take(keys[5], std::nullopt, idle_limit);
        ASSERT_EQ(taken_connection(taken), parked[5]) << round;
        taken.lease.release(true);
        EXPECT_EQ(pool->idle(), keys.size()) << round;
    }
    // Another list of the same key made while the first was out receives what either gives back.
    auto first = pool->take(keys[7], std::nullopt, idle_limit);
    ASSERT_EQ(taken_connection(first), parked[7]);
    Http1Connection* second_h1 = park_new(*pool, keys[7]);
    first.lease.release(true);
    EXPECT_EQ(pool->idle(), keys.size() + 1);
    auto a = pool->take(keys[7], std::nullopt, idle_limit);
    auto b = pool->take(keys[7], std::nullopt, idle_limit);
    std::vector<Http1Connection*> got{taken_connection(a), taken_connection(b)};
    EXPECT_EQ(got, (std::vector<Http1Connection*>{parked[7], second_h1}));
}

TEST_F(PoolTest, ABackendLimitCountsLeasesOfThatBackend) {
    const PoolKey key{"limited", std::nullopt, 0, false};
    auto one = pool->take(key, 2, idle_limit);
    auto two = pool->take(key, 2, idle_limit);
    ASSERT_EQ(one.status, UpstreamConnectionPool::TakeStatus::Lease);
    ASSERT_EQ(two.status, UpstreamConnectionPool::TakeStatus::Lease);
    EXPECT_EQ(pool->take(key, 2, idle_limit).status,
              UpstreamConnectionPool::TakeStatus::LimitReached);
    // Another backend is not held back.
    EXPECT_EQ(pool->take(PoolKey{"other", std::nullopt, 0, false}, 2, idle_limit).status,
              UpstreamConnectionPool::TakeStatus::Lease);
    two.lease.release(false);
    EXPECT_EQ(pool->take(key, 2, idle_limit).status, UpstreamConnectionPool::TakeStatus::Lease);
}

TEST_F(PoolTest, StatisticsCountIdleAndOutstandingPerBackend) {
    const PoolKey key{"counted-backend", std::nullopt, 0, false};
    auto counts = [&] {
        std::pair<std::uint64_t, std::uint64_t> out{0, 0};
        for (const auto& e : pool_statistics())
            if (e.backend == key.backend) {
                out.first += e.idle;
                out.second += e.outstanding;
            }
        return out;
    };
    park_new(*pool, key);
    EXPECT_EQ(counts(), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
    {
        auto taken = pool->take(key, std::nullopt, idle_limit);
        EXPECT_EQ(counts(), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
    }
    EXPECT_EQ(counts(), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
}

// Two workers, each a context of its own, under a limit of 3 with a share of 1 each.
class SharedLimitTest : public PoolTest {
  protected:
    SharedLimitTest() {
        set_pool_global_limit(3);
        set_pool_local_limit(1);
    }
    ~SharedLimitTest() override {
        set_pool_global_limit(16384);
        set_pool_local_limit(saved_share);
    }

    UpstreamConnection connect_on(asio::io_context& context) {
        local::socket ours(context), theirs(context);
        asio::local::connect_pair(ours, theirs);
        peers.push_back(std::move(theirs));
        auto h1 = std::make_shared<Http1Connection>(make_plain_stream(std::move(ours)));
        return UpstreamConnection{UpstreamSender(std::move(h1)), Clock::now()};
    }

    // Starts a wait for a slot on `worker`'s pool; the flag tells when it is over.
    std::shared_ptr<bool> wait_on(asio::io_context& worker) {
        auto done = std::make_shared<bool>(false);
        auto p = UpstreamConnectionPool::current(worker.get_executor());
        asio::co_spawn(worker, p->wait_for_slot(key, std::nullopt),
                       [done](std::exception_ptr) { *done = true; });
        return done;
    }

    // Runs both workers until `done`, for at most a few seconds.
    bool run_until(const std::shared_ptr<bool>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!*done && std::chrono::steady_clock::now() < until) {
            a.poll();
            b.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return *done;
    }

    // A lease for a new connection, taken after as many waits as it takes.
    PoolLease take_new(asio::io_context& worker) {
        auto p = UpstreamConnectionPool::current(worker.get_executor());
        for (int round = 0; round < 4; ++round) {
            auto taken = p->take(key, std::nullopt, idle_limit);
            if (taken.status == UpstreamConnectionPool::TakeStatus::Lease) {
                EXPECT_FALSE(taken.lease.connection());
                taken.lease.connection() = connect_on(worker);
                EXPECT_LE(pool_slots_held(), 3u);
                return std::move(taken.lease);
            }
            EXPECT_TRUE(run_until(wait_on(worker))) << "no slot came, round " << round;
        }
        ADD_FAILURE() << "no lease";
        return {};
    }

    const std::uint64_t saved_share = pool_local_limit();
    const PoolKey key{"shared-limit", std::nullopt, 0, false};
    asio::io_context a, b;
    // Polled by hand: kept from stopping when they run out of handlers.
    asio::executor_work_guard<asio::io_context::executor_type> keep_a{a.get_executor()},
        keep_b{b.get_executor()};
    std::shared_ptr<UpstreamConnectionPool> pa = UpstreamConnectionPool::current(a.get_executor());
    std::shared_ptr<UpstreamConnectionPool> pb = UpstreamConnectionPool::current(b.get_executor());
    std::vector<local::socket> peers;
};

TEST_F(SharedLimitTest, WorkersBorrowUnusedSlotsAndGiveThemBack) {
    // Worker a takes its share at once; beyond it, it waits, then borrows what b leaves unused.
    PoolLease first = take_new(a);
    ASSERT_EQ(pa->take(key, std::nullopt, idle_limit).status,
              UpstreamConnectionPool::TakeStatus::LimitReached);
    PoolLease second = take_new(a);
    PoolLease third = take_new(a);
    EXPECT_EQ(pool_slots_held(), 3u);
    EXPECT_EQ(pa->held(), 3u);
    third.release(true);
    EXPECT_EQ(pa->idle(), 1u);

    // Worker b, holding nothing, finds no free slot: a closes the idle connection beyond its
    // share for it, and the whole never exceeds the limit.
    ASSERT_EQ(pb->take(key, std::nullopt, idle_limit).status,
              UpstreamConnectionPool::TakeStatus::LimitReached);
    PoolLease on_b = take_new(b);
    EXPECT_EQ(pa->idle(), 0u);
    EXPECT_EQ(pa->held(), 2u);
    EXPECT_EQ(pb->held(), 1u);
    EXPECT_EQ(pool_slots_held(), 3u);

    // b beyond its share, once it waited: a connection a gives back is closed for it rather
    // than kept idle.
    auto taken = pb->take(key, std::nullopt, idle_limit);
    ASSERT_EQ(taken.status, UpstreamConnectionPool::TakeStatus::LimitReached);
    auto done = wait_on(b);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < until) {
        b.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(*done);  // everything is in use
    second.release(true);
    EXPECT_EQ(pa->idle(), 0u);
    ASSERT_TRUE(run_until(done));
    PoolLease on_b2 = take_new(b);
    EXPECT_EQ(pa->held(), 1u);
    EXPECT_EQ(pb->held(), 2u);
    EXPECT_EQ(pool_slots_held(), 3u);

    // Given back without connections, the slots are free again.
    for (PoolLease* lease : {&first, &on_b, &on_b2})
        lease->release(false);
    EXPECT_EQ(pool_slots_held(), 0u);
}

TEST_F(SharedLimitTest, ASlotFreedOnOneWorkerServesAWaiterOnAnother) {
    PoolLease one = take_new(a);
    PoolLease two = take_new(b);
    PoolLease three = take_new(a);  // borrowed once it waited
    ASSERT_EQ(pool_slots_held(), 3u);
    // b waits past its patience; a lease a gives back without a connection is its slot.
    ASSERT_EQ(pb->take(key, std::nullopt, idle_limit).status,
              UpstreamConnectionPool::TakeStatus::LimitReached);
    auto done = wait_on(b);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < until) {
        b.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(*done);
    one.release(false);
    ASSERT_TRUE(run_until(done));
    EXPECT_EQ(pool_slots_held(), 3u);
    auto taken = pb->take(key, std::nullopt, idle_limit);
    ASSERT_EQ(taken.status, UpstreamConnectionPool::TakeStatus::Lease);
    EXPECT_EQ(pb->held(), 2u);
    EXPECT_EQ(pool_slots_held(), 3u);
}

TEST_F(SharedLimitTest, AThreadBeyondTheWorkersGetsIdleSlotsOfWorkersWithinTheirShares) {
    // Threads of the server's own requests keep pools too: with every slot idle in a worker
    // that holds no more than its share, one of those is closed for them.
    set_pool_global_limit(2);
    PoolLease on_a = take_new(a);
    PoolLease on_b = take_new(b);
    on_a.release(true);
    on_b.release(true);
    ASSERT_EQ(pool_slots_held(), 2u);
    asio::io_context c;
    asio::executor_work_guard<asio::io_context::executor_type> keep_c{c.get_executor()};
    auto pc = UpstreamConnectionPool::current(c.get_executor());
    ASSERT_EQ(pc->take(key, std::nullopt, idle_limit).status,
              UpstreamConnectionPool::TakeStatus::LimitReached);
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(c, pc->wait_for_slot(key, std::nullopt),
                   [done](std::exception_ptr) { *done = true; });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!*done && std::chrono::steady_clock::now() < until) {
        a.poll();
        b.poll();
        c.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(*done);
    EXPECT_EQ(pa->idle() + pb->idle(), 1u);
    auto taken = pc->take(key, std::nullopt, idle_limit);
    ASSERT_EQ(taken.status, UpstreamConnectionPool::TakeStatus::Lease);
    EXPECT_EQ(pool_slots_held(), 2u);
    taken.lease.release(false);
}

TEST_F(PoolTest, TransientBackendsAreForgottenOnlyWhenIdle) {
    auto key = [](int n) {
        return PoolKey{"http://t" + std::to_string(n) + "|||000|0x0|0x0", std::nullopt, 0, false};
    };
    const PoolKey fixed{"http://fixed|||000|0x0|0x0", std::nullopt, 0, false};
    pool->take(fixed, std::nullopt, idle_limit).lease.release(true);
    // Up to the cap: the first in use, the second with an idle connection, the rest idle.
    auto in_use = pool->take(key(0), std::nullopt, idle_limit, true);
    {
        auto parked = pool->take(key(1), std::nullopt, idle_limit, true);
        parked.lease.connection() = open_connection();
    }
    const int cap = static_cast<int>(transient_backend_cap);
    for (int n = 2; n < cap; ++n)
        pool->take(key(n), std::nullopt, idle_limit, true).lease.release(true);
    EXPECT_EQ(pool->transient_backends(), transient_backend_cap);
    EXPECT_EQ(pool->backends_tracked(), transient_backend_cap + 1);
    // One past the cap has idle ones forgotten, least recently used first, and makes room for
    // more at once.
    pool->take(key(-1), std::nullopt, idle_limit, true).lease.release(true);
    EXPECT_LT(pool->transient_backends(), transient_backend_cap);
    EXPECT_GE(pool->transient_backends(), transient_backend_cap / 2);
    for (int n = 2; n < 10; ++n)
        EXPECT_EQ(pool->take(key(n), std::nullopt, idle_limit, true).lease.valid(), true);
    // Once all have been idle long enough, only those in use or holding a connection stay,
    // beside the fixed one.
    pool->forget_idle_backends(Clock::now() + std::chrono::seconds(1), Clock::duration::zero(),
                               transient_backend_cap);
    EXPECT_EQ(pool->backends_tracked(), 3u);
    EXPECT_EQ(pool->transient_backends(), 2u);
    EXPECT_EQ(pool->idle(), 1u);
    std::size_t listed = 0;
    for (const auto& e : pool_statistics())
        listed += e.backend.starts_with("http://t") || e.backend.starts_with("http://fixed");
    EXPECT_EQ(listed, 3u);
    // A connection that has outlived its idle timeout no longer keeps its backend: no take
    // of its key may come to close it.
    pool->forget_idle_backends(Clock::now() + idle_limit + std::chrono::seconds(1),
                               Clock::duration::zero(), transient_backend_cap);
    EXPECT_EQ(pool->idle(), 0u);
    EXPECT_EQ(pool->backends_tracked(), 2u);
    // The lease still out goes back to a backend the pool still knows.
    in_use.lease.release(true);
    EXPECT_EQ(pool->outstanding(), 0u);
    EXPECT_EQ(pool->transient_backends(), 1u);
}

}  // namespace
}  // namespace tarvex::http_client
