/*
 * Checks token buckets kept in Redis, so that processes using the same server and prefix share
 * their limits. A check is handed to the backend runtime, which runs the bucket script by its
 * hash, loads the script if the server lacks it, and turns the two-number reply into a decision.
 * All commands of one check share a single deadline. Connection failures, server errors and
 * malformed replies come back as Unavailable; fail_open is not consulted here, so the reaction is
 * up to the caller.
 */
#include "modules/http-ratelimit/backends/redis/redis_backend.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "modules/http-ratelimit/backends/runtime/backend_runtime.hpp"

namespace tarvex::http_ratelimit {

namespace asio = boost::asio;

// Redis runs a script as one unit, so no other client can act between reading and writing the
// bucket. With capacity 10, rate 2, 0.5 tokens and 125 ms elapsed, the bucket holds 0.75: refused,
// retry after 0.25 / 2 * 1000 = 125 ms. With a rate of 0 the retry time is the whole TTL. The
// state is written back on refusal too, which also renews the expiry.
const std::string_view kTokenBucketScript =
    R"lua(local state = redis.call('HMGET', KEYS[1], 'tokens', 'ts')
local capacity = tonumber(ARGV[1])
local rate = tonumber(ARGV[2])
local now = tonumber(ARGV[3])
local ttl = tonumber(ARGV[4])
local tokens = tonumber(state[1])
local ts = tonumber(state[2])
if tokens == nil or ts == nil then
  tokens = capacity
  ts = now
else
  local elapsed = math.max(0, now - ts) / 1000.0
  tokens = math.min(capacity, tokens + elapsed * rate)
  ts = now
end
local allowed = 0
local retry_after_ms = 0
if tokens >= 1 then
  tokens = tokens - 1
  allowed = 1
elseif rate > 0 then
  retry_after_ms = math.ceil((1 - tokens) / rate * 1000)
else
  retry_after_ms = ttl
end
redis.call('HSET', KEYS[1], 'tokens', tostring(tokens), 'ts', string.format('%d', ts))
redis.call('PEXPIRE', KEYS[1], ttl)
return {allowed, retry_after_ms}
)lua";

const std::string& token_bucket_script_sha() {
    // Computed once, on first use, from the script text itself, so an edit to the script changes
    // the hash with it. EVALSHA expects this form: 40 lower-case hex digits, with a byte of 10
    // written as "0a".
    static const std::string sha = [] {
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(kTokenBucketScript.data()),
             kTokenBucketScript.size(), digest);
        std::string hex;
        for (unsigned char byte : digest) {
            hex += fmt::format("{:02x}", byte);
        }
        return hex;
    }();
    return sha;
}

std::string format_rate(double rate) {
    char buffer[64];
    // to_chars ignores the locale and gives the shortest text that reads back as the same double.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, rate);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // Whole numbers get a fraction, so 5 becomes "5.0". Text with a point or exponent stays as it
    // is, and the 'n' in the set leaves "inf" and "nan" alone.
    if (text.find_first_of(".eEn") == std::string::npos) {
        text += ".0";
    }
    return text;
}

RedisBackend::RedisBackend(std::string key_prefix, std::chrono::nanoseconds timeout,
                           RedisConnectionInfo info)
    : key_prefix_(std::move(key_prefix)),
      timeout_(timeout),
      client_(std::make_shared<RedisClient>(std::move(info))) {}

asio::awaitable<CheckResult> RedisBackend::check(std::string key, std::uint64_t capacity,
                                                 double refill_per_second,
                                                 std::uint64_t bucket_ttl_secs) {
    // The task owns copies of everything: it may outlive the request that asked.
    auto client = client_;
    auto prefix = key_prefix_;
    auto timeout = timeout_;
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine frame, so
    // the task must be kept alive until the coroutine has finished.
    BackendTask task = [client, prefix, timeout, key = std::move(key), capacity, refill_per_second,
                        bucket_ttl_secs]() -> asio::awaitable<CheckResult> {
        // A local back-end around the shared client: run_check then uses members that live in the
        // task and not in the object that was asked, which may be gone by then.
        RedisBackend backend(prefix, timeout, client);
        co_return co_await backend.run_check(key, capacity, refill_per_second, bucket_ttl_secs);
    };
    co_return co_await run_on_backend_runtime(std::move(task));
}

RedisBackend::RedisBackend(std::string key_prefix, std::chrono::nanoseconds timeout,
                           std::shared_ptr<RedisClient> client)
    : key_prefix_(std::move(key_prefix)), timeout_(timeout), client_(std::move(client)) {}

asio::awaitable<CheckResult> RedisBackend::run_check(std::string key, std::uint64_t capacity,
                                                     double refill_per_second,
                                                     std::uint64_t bucket_ttl_secs) {
    const std::string redis_key = key_prefix_ + key;
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    // Wall time, because the stored timestamp is compared across processes and steady clocks have
    // no common starting point. Times before 1970 become 0.
    const std::int64_t now_ms = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
    // A TTL of 0 seconds becomes 1000 ms. PEXPIRE with 0 would delete the key at once, and each
    // check would find a full bucket.
    std::uint64_t ttl_ms = 1000;
    if (bucket_ttl_secs > 0) {
        ttl_ms = bucket_ttl_secs > std::numeric_limits<std::int64_t>::max() / 1000
                     ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                     : std::max<std::uint64_t>(bucket_ttl_secs * 1000, 1000);
    }
    const auto start = RedisClient::Clock::now();
    // Timeouts are capped at 365 days, so that adding a huge value to the current time cannot
    // overflow.
    const auto deadline =
        timeout_ > std::chrono::hours(24 * 365)
            ? start + std::chrono::hours(24 * 365)
            : start + std::chrono::duration_cast<RedisClient::Clock::duration>(timeout_);
    // After the hash come the number of keys and the key itself, then the arguments in the order
    // the script reads them as ARGV[1] to ARGV[4]. Both places must change together.
    std::vector<std::string> evalsha{"EVALSHA",
                                     token_bucket_script_sha(),
                                     "1",
                                     redis_key,
                                     std::to_string(capacity),
                                     format_rate(refill_per_second),
                                     std::to_string(now_ms),
                                     std::to_string(ttl_ms)};
    auto unavailable = [](std::string text) {
        return tl::unexpected(RateLimitBackendError::unavailable(std::move(text)));
    };
    Result<resp::Value> reply = co_await client_->command(evalsha, deadline);
    // The server forgets its scripts on a restart or SCRIPT FLUSH. The script is then loaded and
    // the call repeated once; a second NOSCRIPT is reported as an ordinary server error below.
    if (reply && reply->is_error() && reply->text.rfind("NOSCRIPT", 0) == 0) {
        std::vector<std::string> load{std::string("SCRIPT"), std::string("LOAD"),
                                      std::string(kTokenBucketScript)};
        Result<resp::Value> loaded = co_await client_->command(std::move(load), deadline);
        if (!loaded) {
            co_return unavailable(loaded.error().message());
        }
        if (loaded->is_error()) {
            co_return unavailable(
                fmt::format("An error was signalled by the server: {}", loaded->text));
        }
        reply = co_await client_->command(evalsha, deadline);
    }
    // From here on the reply may be from the first or the second attempt. No reply at all and an
    // error sent by the server are told apart, but both end as Unavailable.
    if (!reply) {
        co_return unavailable(reply.error().message());
    }
    if (reply->is_error()) {
        co_return unavailable(fmt::format("An error was signalled by the server: {}", reply->text));
    }
    if ((reply->type != resp::Value::Type::Array && reply->type != resp::Value::Type::Set) ||
        reply->elements.size() != 2) {
        co_return unavailable("Response was of incompatible type: expected a two-element array");
    }
    auto allowed = resp::as_integer(reply->elements[0]);
    auto retry = resp::as_integer(reply->elements[1]);
    if (!allowed || !retry || *allowed < std::numeric_limits<std::int32_t>::min() ||
        *allowed > std::numeric_limits<std::int32_t>::max()) {
        co_return unavailable("Response was of incompatible type: expected integers");
    }
    RateLimitDecision decision;
    decision.allowed = *allowed == 1;
    // The script answers in milliseconds: 125 becomes 0.125 seconds. A negative value counts as 0.
    decision.retry_after_secs =
        decision.allowed ? 0.0 : static_cast<double>(std::max<std::int64_t>(*retry, 0)) / 1000.0;
    co_return decision;
}

// An empty or unparsable URL gives InvalidConfig. The cache does not store failures, so the next
// request for that key tries to build again.
tl::expected<std::shared_ptr<RedisBackend>, RateLimitBackendError> build_redis_backend(
    const RateLimitBackendSettings& settings) {
    if (settings.url.empty()) {
        return tl::unexpected(
            RateLimitBackendError::invalid_config("missing `url` for redis backend"));
    }
    auto info = parse_redis_url(settings.url);
    if (!info) {
        return tl::unexpected(RateLimitBackendError::invalid_config(info.error().message()));
    }
    return std::make_shared<RedisBackend>(settings.key_prefix, settings.timeout, std::move(*info));
}

}  // namespace tarvex::http_ratelimit
