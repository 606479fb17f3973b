// The per-worker pool: which leases share a connection, what a lease keeps of its key, and the
// idle lists a worker drops and makes again.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "modules/http-proxy/upstream/http1_client.hpp"
#include "modules/http-proxy/upstream/pool.hpp"
#include "modules/http-proxy/upstream/upstream_stream.hpp"

namespace tarvex::upstream {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

// Runs the pool on one thread over connected local sockets and never runs the I/O context, so the
// tests read counts and connections straight after each take or release. A test parks connections,
// takes leases again and compares Http1Connection addresses to tell a reused connection from mere
// room for a new one. This idle timeout goes with each take that has to find a parked connection,
// and is long enough that age should not rule one out during a test.
constexpr auto idle_limit = std::chrono::seconds(30);

class PoolTest : public ::testing::Test {
  protected:
    // An open HTTP/1.1 connection with no exchange under way; its peer stays open with the test.
    UpstreamConnection open_connection() {
        local::socket ours(io), theirs(io);
        asio::local::connect_pair(ours, theirs);
        // The peer must outlive this function: destroyed here, it would close its end and leave
        // the pool an idle connection that can no longer be used.
        peers.push_back(std::move(theirs));
        auto h1 = std::make_shared<Http1Connection>(make_plain_stream(std::move(ours)));
        return UpstreamConnection{UpstreamSender(std::move(h1)), Clock::now()};
    }

    // Takes a lease for `key`, gives it a new connection and gives it back.
    Http1Connection* park_new(UpstreamConnectionPool& pool, const PoolKey& key) {
        auto taken = pool.take(key, std::nullopt, idle_limit);
        EXPECT_EQ(taken.status, UpstreamConnectionPool::TakeStatus::Lease);
        // The key must have no idle connection at this point, or the lease would bring one along
        // and this check would fail.
        EXPECT_FALSE(taken.lease.connection());
        taken.lease.connection() = open_connection();
        // Read before the release, since the connection then leaves the lease. The pointer owns
        // nothing and serves only for comparing identity.
        Http1Connection* h1 = taken.lease.connection()->sender.http1();
        taken.lease.release(true);
        return h1;
    }

    // Null means the lease grants room for a new connection but carries none.
    static Http1Connection* taken_connection(UpstreamConnectionPool::TakeResult& taken) {
        auto& c = taken.lease.connection();
        return c ? c->sender.http1() : nullptr;
    }

    // Declared first so that it is destroyed last, after the peer sockets and this reference to
    // the pool, which depend on it.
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
    // Each entry departs from the parked key in one respect; the last drops the client's address
    // and port together.
    const std::vector<Case> others = {
        {"other backend", {"http://b|||000|0x0|0x0", address, 4000, false}},
        {"other client address",
         {parked.backend, asio::ip::make_address("192.0.2.8"), 4000, false}},
        {"other client port", {parked.backend, address, 4001, false}},
        {"no client", {parked.backend, std::nullopt, 0, false}},
    };
    for (const Case& c : others) {
        // This lease ends with each pass and never receives a connection, so it returns its slot
        // without adding to the idle count, which stays at 1.
        auto taken = pool->take(c.key, std::nullopt, idle_limit);
        ASSERT_EQ(taken.status, UpstreamConnectionPool::TakeStatus::Lease) << c.what;
        EXPECT_EQ(taken_connection(taken), nullptr) << c.what;
        EXPECT_EQ(pool->idle(), 1u) << c.what;
    }
    auto again = pool->take(parked, std::nullopt, idle_limit);
    EXPECT_EQ(taken_connection(again), h1);
    EXPECT_EQ(pool->idle(), 0u);
    // Only `again` is still out, so a count of 1 also shows that the four earlier leases gave
    // their slots back.
    EXPECT_EQ(pool->outstanding(), 1u);
}

TEST_F(PoolTest, ALeaseKeepsItsKeyWhenTheCallersTextChanges) {
    std::string text = "http://127.0.0.1:8080|||000|0x0|0x0";
    // Copies the text now, so the overwrite below cannot change the key used for comparison.
    const PoolKey original{text, std::nullopt, 0, false};
    Http1Connection* h1 = nullptr;
    {
        // The inner block ends the lease through its destructor instead of release(), which must
        // also park the connection under the original key.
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
    // The view now reads the overwritten text, so it names a different key and must not find the
    // parked connection.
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
    // The second round shows that a list put back by the first can be found, emptied and put back
    // again.
    for (int round = 0; round < 2; ++round) {
        auto taken = pool->take(keys[5], std::nullopt, idle_limit);
        ASSERT_EQ(taken_connection(taken), parked[5]) << round;
        taken.lease.release(true);
        EXPECT_EQ(pool->idle(), keys.size()) << round;
    }
    // Another list of the same key made while the first was out receives what either gives back.
    auto first = pool->take(keys[7], std::nullopt, idle_limit);
    ASSERT_EQ(taken_connection(first), parked[7]);
    // With `first` holding the key's only connection, this take finds none and parks a second one,
    // bringing the idle count from 299 back to 300; releasing `first` then makes 301.
    Http1Connection* second_h1 = park_new(*pool, keys[7]);
    first.lease.release(true);
    EXPECT_EQ(pool->idle(), keys.size() + 1);
    auto a = pool->take(keys[7], std::nullopt, idle_limit);
    auto b = pool->take(keys[7], std::nullopt, idle_limit);
    std::vector<Http1Connection*> got{taken_connection(a), taken_connection(b)};
    // The order matters: parked[7] came back last, so it is handed out first. Both takes finding a
    // connection shows that neither was stranded in a separate list.
    EXPECT_EQ(got, (std::vector<Http1Connection*>{parked[7], second_h1}));
}

TEST_F(PoolTest, ABackendLimitCountsLeasesOfThatBackend) {
    const PoolKey key{"limited", std::nullopt, 0, false};
    // Both results stay in named variables because dropping one would free its slot. Neither lease
    // has a connection, yet each counts towards the limit of 2.
    auto one = pool->take(key, 2, idle_limit);
    auto two = pool->take(key, 2, idle_limit);
    ASSERT_EQ(one.status, UpstreamConnectionPool::TakeStatus::Lease);
    ASSERT_EQ(two.status, UpstreamConnectionPool::TakeStatus::Lease);
    EXPECT_EQ(pool->take(key, 2, idle_limit).status,
              UpstreamConnectionPool::TakeStatus::LimitReached);
    // Another backend is not held back.
    EXPECT_EQ(pool->take(PoolKey{"other", std::nullopt, 0, false}, 2, idle_limit).status,
              UpstreamConnectionPool::TakeStatus::Lease);
    // Nothing is kept, but the slot is still freed: the backend's count falls from 2 to 1, so the
    // next take fits.
    two.lease.release(false);
    EXPECT_EQ(pool->take(key, 2, idle_limit).status, UpstreamConnectionPool::TakeStatus::Lease);
}

TEST_F(PoolTest, StatisticsCountIdleAndOutstandingPerBackend) {
    const PoolKey key{"counted-backend", std::nullopt, 0, false};
    auto counts = [&] {
        std::pair<std::uint64_t, std::uint64_t> out{0, 0};
        // The statistics cover every worker and backend, so entries are filtered by a backend name
        // no other test here uses, then summed.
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
    // Leaving the block dropped the lease, moving the connection from outstanding back to idle.
    EXPECT_EQ(counts(), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
}

}  // namespace
}  // namespace tarvex::upstream
