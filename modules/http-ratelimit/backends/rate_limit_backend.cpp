/*
 * Turns the back-end configuration into settings, builds the matching limiter and shares it
 * between callers. The settings yield a signature, which is combined with the zone and rule into
 * the key under which the cache holds an instance. On a miss the cache builds a memory or Redis
 * back-end, and checks are then passed on to whichever one the instance holds. Configuration
 * values of the wrong type are not reported but replaced by defaults, while an unusable Redis
 * configuration surfaces as an error when the instance is built.
 */
#include "modules/http-ratelimit/backends/rate_limit_backend.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "core/duration.hpp"
#include "modules/http-ratelimit/backends/memory/memory_rate_limiter.hpp"
#include "modules/http-ratelimit/backends/redis/redis_backend.hpp"

namespace tarvex::http_ratelimit {

using core::ServerConfigurationValue;

std::string RateLimitBackendError::to_string() const {
    switch (kind_) {
        case Kind::RegistryAtCapacity:
            return "rate limit registry at capacity";
        case Kind::Unavailable:
            return "rate limit backend unavailable: " + message_;
        case Kind::InvalidConfig:
            return "invalid rate limit backend config: " + message_;
    }
    // Reached only for a kind outside the enumeration.
    return message_;
}

std::optional<RateLimitBackendKind> parse_backend_kind(std::string_view text) {
    std::string lowered(text);
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char can hold for non-ASCII bytes.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered == "memory") {
        return RateLimitBackendKind::Memory;
    }
    if (lowered == "redis" || lowered == "valkey") {
        return RateLimitBackendKind::Redis;
    }
    return std::nullopt;
}

namespace {

// Null when the directive is absent or its first entry has no arguments. The pointer refers into
// the block and is valid only as long as the block is.
const ServerConfigurationValue* first_arg(const core::ServerConfigurationBlock& block,
                                          std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty() || entries->front().args.empty()) {
        return nullptr;
    }
    return &entries->front().args[0];
}

constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::milliseconds(200);

// The unit depends on the type: an integer is milliseconds and a float is seconds, so 2 means 2 ms
// but 2.0 means 2 s. Negative, unparsable or other values give the default.
std::chrono::nanoseconds read_timeout(const ServerConfigurationValue* value) {
    if (value == nullptr) {
        return kDefaultTimeout;
    }
    if (const std::int64_t* n = value->as_number()) {
        if (*n < 0) {
            return kDefaultTimeout;
        }
        return std::chrono::milliseconds(std::min<std::int64_t>(*n, 1'000'000'000'000));
    }
    if (const double* f = value->as_float()) {
        // The upper bound keeps the conversion in range: 1e9 seconds are 1e18 nanoseconds, which
        // still fits a signed 64-bit integer. NaN and infinity must be refused before the cast.
        if (!std::isfinite(*f) || *f < 0 || *f > 1e9) {
            return kDefaultTimeout;
        }
        return std::chrono::nanoseconds(static_cast<std::int64_t>(*f * 1e9));
    }
    if (const std::string* text = value->as_string()) {
        auto parsed = core::parse_duration(*text);
        return parsed ? *parsed : kDefaultTimeout;
    }
    return kDefaultTimeout;
}

}  // namespace

RateLimitBackendSettings read_backend_settings(
    const core::ServerConfigurationDirectiveEntry* entry) {
    RateLimitBackendSettings settings;
    if (entry == nullptr || !entry->children) {
        return settings;
    }
    const core::ServerConfigurationBlock& block = *entry->children;
    if (const ServerConfigurationValue* type = first_arg(block, "type")) {
        if (const std::string* text = type->as_string()) {
            // An unknown name selects the memory back-end: "Valkey" gives Redis, "memcached" gives
            // Memory.
            settings.kind = parse_backend_kind(*text).value_or(RateLimitBackendKind::Memory);
        }
    }
    if (const ServerConfigurationValue* url = first_arg(block, "url")) {
        if (const std::string* text = url->as_string()) {
            settings.url = *text;
        }
    }
    if (const ServerConfigurationValue* prefix = first_arg(block, "key_prefix")) {
        if (const std::string* text = prefix->as_string()) {
            settings.key_prefix = *text;
        }
    }
    settings.timeout = read_timeout(first_arg(block, "timeout"));
    if (block.has("fail_open")) {
        const ServerConfigurationValue* flag = first_arg(block, "fail_open");
        const bool* value = flag ? flag->as_boolean() : nullptr;
        // Only an explicit false turns this off; a bare fail_open or a non-boolean argument means
        // true.
        settings.fail_open = value == nullptr || *value;
    }
    return settings;
}

// Settings with equal signatures share an instance under the same zone and rule. For memory the
// other settings have no effect and are left out, so changing them keeps the buckets. For Redis
// each field shown here leads to a new instance when it changes.
std::string backend_signature(const RateLimitBackendSettings& settings) {
    if (settings.kind == RateLimitBackendKind::Memory) {
        return "backend:memory";
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(settings.timeout).count();
    return fmt::format("backend:redis|url:{}|prefix:{}|timeout:{}|fail_open:{}", settings.url,
                       settings.key_prefix, ms, settings.fail_open ? "true" : "false");
}

std::string instance_cache_key(RateLimitZoneKind zone, std::string_view zone_text,
                               std::string_view rule_signature,
                               std::string_view backend_signature) {
    std::string key;
    key.reserve(zone_text.size() + rule_signature.size() + backend_signature.size() + 8);
    // The zone kind and text length come first, so a Named zone "api" starts with '1', a byte of
    // value 3 and "api". Kinds with the same text therefore never share a key. Only the low 7 bits
    // of the length are kept: 130 is written as 2.
    key += static_cast<char>('0' + static_cast<int>(zone));
    key += static_cast<char>(zone_text.size() & 0x7f);
    key.append(zone_text)
        .append("\x1f")
        .append(rule_signature)
        .append("\x1f")
        .append(backend_signature);
    return key;
}

// Each constructor sets one pointer and leaves the other null; the methods choose the back-end by
// testing memory_.
RateLimitBackend::RateLimitBackend(std::shared_ptr<MemoryRateLimiter> memory)
    : memory_(std::move(memory)) {}
RateLimitBackend::RateLimitBackend(std::shared_ptr<RedisBackend> redis)
    : redis_(std::move(redis)) {}

boost::asio::awaitable<CheckResult> RateLimitBackend::check(std::string key, std::uint64_t capacity,
                                                            double refill_per_second,
                                                            std::uint64_t bucket_ttl_secs) {
    if (memory_) {
        // The memory limiter got its capacity, rate and TTL when it was built, so these arguments
        // matter only to Redis, which receives them with each check.
        co_return memory_->check(key);
    }
    co_return co_await redis_->check(std::move(key), capacity, refill_per_second, bucket_ttl_secs);
}

boost::asio::awaitable<WaitResult> RateLimitBackend::wait_for_token(std::string key) {
    if (memory_) {
        co_return co_await memory_->wait_for_token(std::move(key));
    }
    co_return false;
}

RateLimiterCache::Built RateLimiterCache::build(const RuleParameters& rule,
                                                const RateLimitBackendSettings& settings) {
    if (settings.kind == RateLimitBackendKind::Memory) {
        return std::make_shared<RateLimitBackend>(std::make_shared<MemoryRateLimiter>(
            rule.capacity, rule.refill_per_second, rule.bucket_ttl_secs, rule.max_buckets));
    }
    // Only the settings are needed here, as the rule's numbers travel with each check.
    auto redis = build_redis_backend(settings);
    if (!redis) {
        return tl::unexpected(redis.error());
    }
    return std::make_shared<RateLimitBackend>(std::move(*redis));
}

RateLimiterCache::Built RateLimiterCache::obtain(const std::string& key, const RuleParameters& rule,
                                                 const RateLimitBackendSettings& settings) {
    {
        // The lock covers only the lookup, so building an instance does not hold up threads asking
        // for other keys.
        std::lock_guard guard(lock_);
        if (auto it = instances_.find(key); it != instances_.end()) {
            return it->second;
        }
    }
    Built built = build(rule, settings);
    if (!built) {
        return built;
    }
    std::lock_guard guard(lock_);
    // Two threads can miss and build at the same time. The first insertion wins and the second
    // thread gets that instance too, so both count against the same buckets; its own build is
    // dropped.
    auto [it, inserted] = instances_.try_emplace(key, std::move(*built));
    return it->second;
}

std::size_t RateLimiterCache::size() const {
    std::lock_guard guard(lock_);
    return instances_.size();
}

}  // namespace tarvex::http_ratelimit
