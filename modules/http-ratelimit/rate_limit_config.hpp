#pragma once

// rate_limit rules and their validation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/server_configuration.hpp"
#include "core/validation.hpp"

namespace tarvex::http_ratelimit {

struct RateLimitKeyType {
    enum class Kind : std::uint8_t { RemoteAddress, Uri, Header };
    Kind kind = Kind::RemoteAddress;
    std::string header;  // the name as written, for Header
    bool operator==(const RateLimitKeyType&) const = default;
};

// "remote_address", "uri" or "request.header.<name>" (case-sensitive).
std::optional<RateLimitKeyType> parse_rate_limit_key(std::string_view text);

struct RateLimitRule {
    RateLimitKeyType key;
    std::uint64_t rate = 1;
    std::uint64_t burst = 0;
    std::uint64_t bucket_ttl = 600;
    std::uint64_t max_buckets = 100000;
    std::uint16_t deny_status = 429;
    bool throttle = false;
    bool log_rejections = false;

    // cap:<rate+burst>|rate:<rate>|ttl:<ttl>|max:<max>|key:<ip|uri|header name>
    std::string signature() const;
};

// None for an entry without a block or without a positive integer rate.
std::optional<RateLimitRule> read_rate_limit_rule(
    const core::ServerConfigurationDirectiveEntry& entry);

class RateLimitValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

}  // namespace tarvex::http_ratelimit
