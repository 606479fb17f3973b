#pragma once

// Token buckets kept in a Redis or Valkey server: every check runs one script that refills,
// takes and re-expires one bucket atomically, so any number of server processes share them.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "modules/http-ratelimit/backends/rate_limit_backend.hpp"
#include "modules/http-ratelimit/backends/redis/redis_client.hpp"

namespace tarvex::http_ratelimit {

extern const std::string_view kTokenBucketScript;
// The script's SHA-1 digest in lowercase hexadecimal.
const std::string& token_bucket_script_sha();

// The shortest text that reads back as the same double, always with a fraction or exponent.
std::string format_rate(double rate);

class RedisBackend {
  public:
    RedisBackend(std::string key_prefix, std::chrono::nanoseconds timeout,
                 RedisConnectionInfo info);
    RedisBackend(std::string key_prefix, std::chrono::nanoseconds timeout,
                 std::shared_ptr<RedisClient> client);

    boost::asio::awaitable<CheckResult> check(std::string key, std::uint64_t capacity,
                                              double refill_per_second,
                                              std::uint64_t bucket_ttl_secs);
    // The check's work, on the runtime it is called on.
    boost::asio::awaitable<CheckResult> run_check(std::string key, std::uint64_t capacity,
                                                  double refill_per_second,
                                                  std::uint64_t bucket_ttl_secs);

    const std::shared_ptr<RedisClient>& client() const noexcept { return client_; }

  private:
    std::string key_prefix_;
    std::chrono::nanoseconds timeout_;
    std::shared_ptr<RedisClient> client_;
};

// Missing url, or a URL the client cannot use: InvalidConfig.
tl::expected<std::shared_ptr<RedisBackend>, RateLimitBackendError> build_redis_backend(
    const RateLimitBackendSettings& settings);

}  // namespace tarvex::http_ratelimit
