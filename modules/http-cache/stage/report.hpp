#pragma once

// The one report per request of what the cache did: metrics through the request's emitter,
// span attributes and access-log fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/http/http_context.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::http_cache {

struct CacheRequestReport {
    std::optional<std::uint64_t> entries;
    // Entries evicted as expired, then for capacity, by this request.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> evictions;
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

// One metric point or application log record of the cache module (target "tarvex-http-cache");
// dropped when there is no emitter or nobody takes the kind.
void emit_cache_metric(const observability::ObservabilityEmitter* emitter,
                       std::optional<http::TraceContext> trace, observability::FixedText name,
                       observability::FixedText unit, observability::FixedText description,
                       observability::InstrumentKind kind, std::uint64_t value,
                       std::vector<observability::Attribute> attributes);
void emit_cache_log(const observability::ObservabilityEmitter* emitter,
                    std::optional<http::TraceContext> trace, std::uint8_t level,
                    std::string message, observability::FixedText summary,
                    std::vector<observability::Attribute> attributes);

// The evictions counter and log records for entries that left `zone_label` (empty: the global
// zone) as expired and for capacity.
void report_evictions(const http::HttpContext& context, std::string_view zone_label,
                      std::uint64_t capacity, std::uint64_t expired);

// The key text with its query hashed away and long keys shortened.
std::string key_fingerprint(std::string_view key);

}  // namespace tarvex::http_cache
