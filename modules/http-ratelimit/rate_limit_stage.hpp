#pragma once

// The rate_limit stage: one token per request and rule from the bucket of the request's key;
// a request whose bucket is empty waits (throttle) or is refused with the rule's status.

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/layered_configuration.hpp"
#include "core/stage.hpp"
#include "modules/http-ratelimit/backends/rate_limit_backend.hpp"
#include "modules/http-ratelimit/rate_limit_config.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_ratelimit {

// At most one INFO rejection line per (zone, rule, bucket key) a minute.
class RejectionLogSuppressor {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSuppression{60};
    static constexpr std::size_t kPruneThreshold = 10000;
    // Keys are client keys (addresses, paths, header digests): a client that spreads its
    // rejections over new keys must not grow the table with its request rate. When the table
    // is this full of keys rejected within the minute, a new key gets no line.
    static constexpr std::size_t kMaxEntries = 100000;

    bool should_log(std::string_view zone, std::string_view rule_signature,
                    std::string_view bucket_key, Clock::time_point now = Clock::now());
    std::size_t size() const;

  private:
    static constexpr std::size_t kShards = 32;
    struct Shard {
        mutable std::shared_mutex lock;
        std::unordered_map<std::string, Clock::time_point, core::StringHash, core::StringEq> seen;
    };
    std::array<Shard, kShards> shards_;
    std::atomic<std::size_t> count_{0};
    // When the table was last pruned (steady nanoseconds): once a second at most, since a
    // table full of recent keys frees nothing and every rejection would walk it all.
    std::atomic<std::int64_t> last_prune_{std::numeric_limits<std::int64_t>::min()};
};

struct RateLimitStageState {
    RateLimiterCache cache;
    RejectionLogSuppressor suppressor;
    // When the at-capacity warning was last written (steady nanoseconds).
    std::atomic<std::int64_t> last_capacity_warning{std::numeric_limits<std::int64_t>::min()};
};

// What one configuration asks of the stage, worked out once per layer list.
struct RateLimitSettings {
    struct Rule {
        RateLimitRule rule;
        std::string signature;
        RuleParameters parameters;
        // The instance cache key, for zones that do not depend on the request.
        std::string cache_key;
    };
    std::vector<Rule> rules;
    RateLimitZoneKind zone = RateLimitZoneKind::Implicit;
    std::string zone_name;
    RateLimitBackendSettings backend;
    std::string backend_signature;
    // Every rule can be decided at once: memory back-end, no throttling.
    bool immediate = true;

    static RateLimitSettings derive(const core::LayeredConfiguration& configuration);
};

// The client key of the rule for the request, none when it has none.
std::optional<std::string> derive_client_key(const RateLimitKeyType& key,
                                             const http::HttpContext& context);

// The header value as kept and shown in place of the value itself: its SHA-256 in hex.
std::string hash_header_key(std::string_view value);

// deny status, Retry-After: ceil(retry_after), at least 1; no body.
http::HttpResponse build_rejection_response(std::uint16_t deny_status, double retry_after_secs);

class RateLimitStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "rate_limit";

    explicit RateLimitStage(std::shared_ptr<RateLimitStageState> state);

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    bool skips(const http::HttpContext& context) const override;
    bool has_inverse() const override { return false; }
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;

  private:
    std::shared_ptr<RateLimitStageState> state_;
};

}  // namespace tarvex::http_ratelimit
