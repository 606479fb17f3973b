#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/http-ratelimit/backends/memory/memory_rate_limiter.hpp"
#include "modules/http-ratelimit/backends/rate_limit_backend.hpp"
#include "modules/http-ratelimit/backends/redis/redis_backend.hpp"
#include "modules/http-ratelimit/backends/redis/redis_url.hpp"
#include "modules/http-ratelimit/backends/redis/resp.hpp"
#include "modules/http-ratelimit/backends/runtime/backend_runtime.hpp"
#include "modules/http-ratelimit/rate_limit_config.hpp"
#include "modules/http-ratelimit/rate_limit_stage.hpp"

namespace tarvex::http_ratelimit {
namespace {

using Clock = std::chrono::steady_clock;

struct FakeClock {
    Clock::time_point now = Clock::time_point() + std::chrono::hours(1000);
};

TEST(MemoryRateLimiter, BurstFractionalRefillAndCapacity) {
    FakeClock clock;
    MemoryRateLimiter limiter(3, 2.0, 600, 100, [&] { return clock.now; });
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limiter.check("a").allowed);
    }
    RateLimitDecision refused = limiter.check("a");
    EXPECT_FALSE(refused.allowed);
    EXPECT_NEAR(refused.retry_after_secs, 0.5, 1e-9);
    clock.now += std::chrono::milliseconds(250);
    refused = limiter.check("a");
    EXPECT_FALSE(refused.allowed);
    EXPECT_NEAR(refused.retry_after_secs, 0.25, 1e-9);
    clock.now += std::chrono::milliseconds(250);
    EXPECT_TRUE(limiter.check("a").allowed);
    // Never beyond capacity, however long it was idle.
    clock.now += std::chrono::hours(1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limiter.check("a").allowed);
    }
    EXPECT_FALSE(limiter.check("a").allowed);
    EXPECT_TRUE(limiter.check("").allowed);
}

TEST(MemoryRateLimiter, AFullMapPurgesIdleBucketsThenEvictsTheLeastRecentlySeen) {
    FakeClock clock;
    MemoryRateLimiter limiter(1, 1.0, 600, 2, [&] { return clock.now; });
    EXPECT_TRUE(limiter.check("A").allowed);
    EXPECT_TRUE(limiter.check("B").allowed);
    clock.now += std::chrono::seconds(10);
    EXPECT_FALSE(limiter.take_eviction_notice());
    // No idle bucket: a live one makes room, and the new client is served.
    EXPECT_TRUE(limiter.check("C").allowed);
    EXPECT_EQ(limiter.size(), 2u);
    EXPECT_TRUE(limiter.take_eviction_notice());
    EXPECT_FALSE(limiter.take_eviction_notice());
    // Buckets idle beyond their TTL go first, without a warning.
    clock.now += std::chrono::seconds(601);
    EXPECT_TRUE(limiter.check("D").allowed);
    EXPECT_EQ(limiter.size(), 1u);
    EXPECT_FALSE(limiter.take_eviction_notice());
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(MemoryRateLimiter, HundredThousandKeysCostLittleMemoryEach) {
    MemoryRateLimiter limiter(10, 10.0, 600, 200000);
    std::vector<std::string> keys;
    for (int i = 0; i < 100000; ++i) {
        keys.push_back("203.0." + std::to_string(i >> 8) + "." + std::to_string(i & 255));
    }
    const std::size_t before = resident_bytes();
    for (const std::string& key : keys) {
        EXPECT_TRUE(limiter.check(key).allowed);
    }
    const std::size_t after = resident_bytes();
    EXPECT_EQ(limiter.size(), 100000u);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE((after - before) / keys.size(), 200u);
#endif
    std::printf("resident bytes per key: %zu\n", (after - before) / keys.size());
}

TEST(MemoryRateLimiter, WaitForTokenWaitsOnlyWhenEmpty) {
    boost::asio::io_context io;
    MemoryRateLimiter limiter(1, 20.0, 600, 10);
    auto waited = [&] {
        auto future =
            boost::asio::co_spawn(io, limiter.wait_for_token("k"), boost::asio::use_future);
        io.restart();
        io.run();
        return future.get();
    };
    EXPECT_FALSE(waited());
    const auto start = Clock::now();
    EXPECT_TRUE(waited());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
}

TEST(RateLimitRules, SignaturesAndKeys) {
    RateLimitRule rule;
    rule.rate = 10;
    rule.burst = 5;
    EXPECT_EQ(rule.signature(), "cap:15|rate:10|ttl:600|max:100000|key:ip");
    rule.key = *parse_rate_limit_key("request.header.X-Api-Key");
    EXPECT_EQ(rule.signature(), "cap:15|rate:10|ttl:600|max:100000|key:X-Api-Key");
    EXPECT_FALSE(parse_rate_limit_key("request.header."));
    EXPECT_FALSE(parse_rate_limit_key("Remote_Address"));

    RateLimitBackendSettings settings;
    EXPECT_EQ(backend_signature(settings), "backend:memory");
    settings.kind = *parse_backend_kind("VALKEY");
    settings.url = "redis://h";
    settings.timeout = std::chrono::milliseconds(1500);
    EXPECT_EQ(backend_signature(settings),
              "backend:redis|url:redis://h|prefix:tarvex:rl:|timeout:1500|fail_open:true");
    EXPECT_EQ(hash_header_key("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RateLimitResponses, RetryAfterIsWholeSecondsAtLeastOne) {
    for (auto [retry, expected] :
         std::vector<std::pair<double, const char*>>{{0.2, "1"},
                                                     {2.5, "3"},
                                                     {4.0, "4"},
                                                     {0, "1"},
                                                     {-3, "1"},
                                                     {NAN, "1"},
                                                     {1e30, "18446744073709551615"}}) {
        http::HttpResponse response = build_rejection_response(503, retry);
        ASSERT_NE(response.as_custom(), nullptr);
        EXPECT_EQ(response.as_custom()->status, 503);
        EXPECT_EQ(response.as_custom()->headers.find("retry-after"),
                  std::optional<std::string_view>(expected))
            << retry;
    }
}

TEST(RedisUrl, AcceptedFormsAndRefusals) {
    auto info = parse_redis_url("valkey://us%65r:p%40ss@Example.COM:6380/4?protocol=resp3");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->host, "example.com");
    EXPECT_EQ(info->port, 6380);
    EXPECT_EQ(info->database, 4);
    EXPECT_EQ(info->username, "user");
    EXPECT_EQ(info->password, "p@ss");
    EXPECT_TRUE(info->resp3);
    auto v6 = parse_redis_url("rediss://[::1]:7000");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_TRUE(v6->tls);
    for (auto [url, message] : std::vector<std::pair<const char*, const char*>>{
             {"not a url", "Redis URL did not parse"},
             {"http://h", "URL provided is not a redis URL"},
             {"redis+unix:///tmp/s", "Unix sockets are not available on this platform."},
             {"redis://", "Missing hostname"},
             {"redis://0.0.0.0", "Cannot connect to a wildcard address (0.0.0.0 or ::)"},
             {"redis://[::]:1", "Cannot connect to a wildcard address (0.0.0.0 or ::)"},
             {"redis://h/x", "Invalid database number"},
             {"redis://%ff@h", "Username is not valid UTF-8 string"},
             {"redis://u:%c3@h", "Password is not valid UTF-8 string"},
             {"redis://h?protocol=resp4", "Invalid protocol version"},
             {"redis://h:99999", "Redis URL did not parse"},
         }) {
        auto parsed = parse_redis_url(url);
        ASSERT_FALSE(parsed) << url;
        EXPECT_EQ(parsed.error().message(), message) << url;
    }
}

TEST(Resp, RepliesInPiecesAndMalformedInput) {
    const std::string reply = "*2\r\n:1\r\n$3\r\n250\r\n";
    for (std::size_t cut = 0; cut < reply.size(); ++cut) {
        auto partial = resp::parse_reply(std::string_view(reply).substr(0, cut));
        ASSERT_TRUE(partial);
        EXPECT_FALSE(*partial) << cut;
    }
    auto whole = resp::parse_reply(reply + "+OK\r\n");
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->consumed, reply.size());
    EXPECT_EQ(*resp::as_integer((*whole)->value.elements[1]), 250);

    auto resp3 = resp::parse_reply("|1\r\n+k\r\n+v\r\n%1\r\n+a\r\n,1.5\r\n");
    ASSERT_TRUE(resp3 && *resp3);
    EXPECT_EQ((*resp3)->value.type, resp::Value::Type::Map);
    EXPECT_EQ((*resp3)->value.elements[1].number, 1.5);
    auto error = resp::parse_reply("-NOSCRIPT No matching script\r\n");
    ASSERT_TRUE(error && *error);
    EXPECT_TRUE((*error)->value.is_error());

    for (const char* bad : {"?\r\n", ":12x\r\n", "$-2\r\n", "$3\r\nabcd\r\n", "*-5\r\n", "#x\r\n",
                            "*99999999999\r\n"}) {
        EXPECT_FALSE(resp::parse_reply(bad)) << bad;
    }
    std::string deep;
    for (int i = 0; i < 100; ++i) {
        deep += "*1\r\n";
    }
    EXPECT_FALSE(resp::parse_reply(deep + ":1\r\n"));

    std::string out;
    resp::encode_command(out, {"GET", "k"});
    EXPECT_EQ(out, "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
}

TEST(RedisBackend, ArgumentsTextsAndTheRuntimeBinding) {
    EXPECT_EQ(format_rate(10), "10.0");
    EXPECT_EQ(format_rate(0.1), "0.1");
    EXPECT_EQ(token_bucket_script_sha().size(), 40u);
    RateLimitBackendSettings settings;
    settings.kind = RateLimitBackendKind::Redis;
    EXPECT_EQ(build_redis_backend(settings).error().to_string(),
              "invalid rate limit backend config: missing `url` for redis backend");
    settings.url = "rediss://localhost";
    EXPECT_TRUE(build_redis_backend(settings));

    // No runtime captured and the caller outside one: nothing is contacted.
    boost::asio::io_context io;
    bool ran = false;
    auto future = boost::asio::co_spawn(
        io, run_on_backend_runtime([&]() -> boost::asio::awaitable<CheckResult> {
            ran = true;
            co_return RateLimitDecision{true, 0};
        }),
        boost::asio::use_future);
    io.run();
    CheckResult result = future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "rate limit backend unavailable: module not yet initialized");
    EXPECT_FALSE(ran);
}

TEST(RejectionLogSuppressor, OncePerKeyAMinute) {
    RejectionLogSuppressor suppressor;
    const auto t = Clock::now();
    EXPECT_TRUE(suppressor.should_log("z", "sig", "k", t));
    EXPECT_FALSE(suppressor.should_log("z", "sig", "k", t + std::chrono::seconds(59)));
    EXPECT_TRUE(suppressor.should_log("z", "sig2", "k", t));
    EXPECT_TRUE(suppressor.should_log("z", "sig", "k", t + std::chrono::seconds(60)));
    for (int i = 0; i < 10000; ++i) {
        suppressor.should_log("z", "s", std::to_string(i), t);
    }
    EXPECT_TRUE(suppressor.should_log("z", "s", "new", t + std::chrono::minutes(5)));
    EXPECT_EQ(suppressor.size(), 1u);
}

// Rejections spread over new keys (paths, addresses) neither grow the table with the request
// rate nor walk all of it for each rejection.
TEST(RejectionLogSuppressor, NewKeysInAFloodAreBoundedAndPruningIsPaced) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const auto t = Clock::now();
    {
        RejectionLogSuppressor suppressor;
        const std::size_t many = RejectionLogSuppressor::kMaxEntries + 500;
        std::size_t logged = 0;
        for (std::size_t i = 0; i < many; ++i) {
            logged += suppressor.should_log("z", "s", std::to_string(i),
                                            t + std::chrono::microseconds(i));
        }
        EXPECT_EQ(logged, RejectionLogSuppressor::kMaxEntries);
        EXPECT_EQ(suppressor.size(), RejectionLogSuppressor::kMaxEntries);
        EXPECT_FALSE(suppressor.should_log("z", "s", "late", t + seconds(2)));
        // Once their minute is over the keys leave, and a key gets its line again.
        EXPECT_TRUE(suppressor.should_log("z", "s", "0", t + seconds(61)));
        EXPECT_EQ(suppressor.size(), 1u);
    }
    {
        RejectionLogSuppressor suppressor;
        for (int i = 0; i < 10000; ++i) {
            suppressor.should_log("z", "s", std::to_string(i), t);
        }
        // A prune just before the keys go stale frees nothing; the next one waits a second.
        EXPECT_TRUE(suppressor.should_log("z", "s", "x", t + seconds(60) - milliseconds(1)));
        EXPECT_TRUE(suppressor.should_log("z", "s", "y", t + seconds(60) + milliseconds(500)));
        EXPECT_EQ(suppressor.size(), 10002u);
        EXPECT_TRUE(suppressor.should_log("z", "s", "w", t + seconds(61)));
        EXPECT_EQ(suppressor.size(), 3u);
    }
}

}  // namespace
}  // namespace tarvex::http_ratelimit
