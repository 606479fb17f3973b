#pragma once

// What a rate-limit back-end offers the stage: take one token from a key's bucket, or wait for
// one. Instances are built on first use per (zone, rule, back-end settings) and kept for the
// life of the process, so buckets of unchanged rules survive configuration reloads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/server_configuration.hpp"

namespace tarvex::http_ratelimit {

enum class RateLimitBackendKind : std::uint8_t { Memory, Redis };

struct RateLimitBackendSettings {
    RateLimitBackendKind kind = RateLimitBackendKind::Memory;
    std::string url;
    std::string key_prefix = "tarvex:rl:";
    std::chrono::nanoseconds timeout = std::chrono::milliseconds(200);
    bool fail_open = true;
};

// From the most specific rate_limit_backend of the configuration (defaults without one).
RateLimitBackendSettings read_backend_settings(
    const core::ServerConfigurationDirectiveEntry* entry);

// "memory", "redis" or "valkey", in any letter case.
std::optional<RateLimitBackendKind> parse_backend_kind(std::string_view text);

struct RateLimitDecision {
    bool allowed = false;
    double retry_after_secs = 0;
};

class RateLimitBackendError {
  public:
    enum class Kind : std::uint8_t { RegistryAtCapacity, Unavailable, InvalidConfig };
    static RateLimitBackendError registry_at_capacity() { return {Kind::RegistryAtCapacity, {}}; }
    static RateLimitBackendError unavailable(std::string message) {
        return {Kind::Unavailable, std::move(message)};
    }
    static RateLimitBackendError invalid_config(std::string message) {
        return {Kind::InvalidConfig, std::move(message)};
    }
    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    std::string to_string() const;

  private:
    RateLimitBackendError(Kind kind, std::string message)
        : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

using CheckResult = tl::expected<RateLimitDecision, RateLimitBackendError>;
using WaitResult = tl::expected<bool, RateLimitBackendError>;

class MemoryRateLimiter;
class RedisBackend;

// One instance: a memory limiter or a Redis back-end.
class RateLimitBackend {
  public:
    explicit RateLimitBackend(std::shared_ptr<MemoryRateLimiter> memory);
    explicit RateLimitBackend(std::shared_ptr<RedisBackend> redis);

    boost::asio::awaitable<CheckResult> check(std::string key, std::uint64_t capacity,
                                              double refill_per_second,
                                              std::uint64_t bucket_ttl_secs);
    boost::asio::awaitable<WaitResult> wait_for_token(std::string key);

    MemoryRateLimiter* memory() const noexcept { return memory_.get(); }
    RedisBackend* redis() const noexcept { return redis_.get(); }

  private:
    std::shared_ptr<MemoryRateLimiter> memory_;
    std::shared_ptr<RedisBackend> redis_;
};

// "backend:memory", or "backend:redis|url:...|prefix:...|timeout:<ms>|fail_open:<bool>".
std::string backend_signature(const RateLimitBackendSettings& settings);

enum class RateLimitZoneKind : std::uint8_t { None, Named, Implicit };

// The key of the instance cache: zone form and text, rule signature, back-end signature.
std::string instance_cache_key(RateLimitZoneKind zone, std::string_view zone_text,
                               std::string_view rule_signature, std::string_view backend_signature);

struct RuleParameters {
    std::uint64_t capacity = 1;
    double refill_per_second = 1;
    std::uint64_t bucket_ttl_secs = 600;
    std::uint64_t max_buckets = 100000;
};

// The process-wide instances, never removed. Threads keep their own view of it, so that a
// request finds its instance without taking the shared lock.
class RateLimiterCache {
  public:
    using Instance = std::shared_ptr<RateLimitBackend>;
    using Built = tl::expected<Instance, RateLimitBackendError>;

    // The instance under `key`, built from the rule and settings on a miss. A failed build is
    // not kept.
    Built obtain(const std::string& key, const RuleParameters& rule,
                 const RateLimitBackendSettings& settings);
    std::size_t size() const;

  private:
    static Built build(const RuleParameters& rule, const RateLimitBackendSettings& settings);
    mutable std::mutex lock_;
    std::unordered_map<std::string, Instance> instances_;
};

}  // namespace tarvex::http_ratelimit
