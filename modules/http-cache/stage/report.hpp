#pragma once

// The one report per request of what the cache did: metrics through the request's emitter,
// span attributes and access-log fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/http/http_context.hpp"

namespace tarvex::http_cache {

struct CacheRequestReport {
    std::optional<std::uint64_t> entries;
    bool coalesced = false;
    double coalesce_wait_ms = 0;
    std::string_view result;
    std::string zone;
    std::string key_text;
    std::string_view detail;
    std::optional<std::string> key_uri;
    std::optional<std::string> key_method;
    std::string_view bypass_reason;
    std::optional<std::vector<std::string>> evaluated_cookies;
    std::string_view metric_result;
    std::optional<bool> stored_private;
    std::uint16_t status = 0;
    bool coalescing_reported = false;
    std::optional<bool> scope_private;
};

void record_cache_outcome(http::HttpContext& context, const CacheRequestReport& report);

// The key text with its query hashed away and long keys shortened.
std::string key_fingerprint(std::string_view key);

}  // namespace tarvex::http_cache
