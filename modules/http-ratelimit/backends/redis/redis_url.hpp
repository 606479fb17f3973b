#pragma once

// redis://, valkey://, rediss:// and valkeys:// URLs:
// scheme://[user[:password]@]host[:port][/db][?protocol=resp2|resp3]

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::http_ratelimit {

struct RedisConnectionInfo {
    std::string host;  // without brackets for IPv6
    std::uint16_t port = 6379;
    std::int64_t database = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool resp3 = false;
    bool tls = false;

    bool operator==(const RedisConnectionInfo&) const = default;
};

Result<RedisConnectionInfo> parse_redis_url(std::string_view url);

}  // namespace tarvex::http_ratelimit
