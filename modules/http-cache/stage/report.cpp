/*
 * Turns a CacheRequestReport into metric points, debug log records, request attributes and request
 * log fields. record_cache_outcome drives it: eviction, store and lookup metrics go out first,
 * then the attribute and field maps on the request context are filled. The two emit functions
 * build an event and pass it to obs::emit_event, returning early when nothing would receive it,
 * while the maps are filled either way. Nothing is kept between calls, and an empty zone label is
 * reported as global.
 */
#include "modules/http-cache/stage/report.hpp"

#include <xxhash.h>

#include <fmt/format.h>

#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_cache {

namespace obs = observability;

namespace {

// The 64-bit hash is padded to 16 hex digits, so hashes in fingerprints have one width and can be
// compared as text.
std::string hash_hex(std::string_view text) {
    return fmt::format("{:016x}", XXH3_64bits(text.data(), text.size()));
}

void emit_metric(http::HttpContext& context, obs::FixedText name, obs::FixedText unit,
                 obs::FixedText description, obs::InstrumentKind kind, std::uint64_t value,
                 std::vector<obs::Attribute> attributes) {
    // Tested here as well as in emit_cache_metric, so that a request without sinks does not pay
    // for reading its trace context.
    if (!context.emitter || context.emitter->sinks().empty()) {
        return;
    }
    emit_cache_metric(context.emitter.get(), http::get_request_trace_context(context), name, unit,
                      description, std::move(kind), value, std::move(attributes));
}

}  // namespace

void emit_cache_metric(const obs::ObservabilityEmitter* emitter,
                       std::optional<http::TraceContext> trace, obs::FixedText name,
                       obs::FixedText unit, obs::FixedText description, obs::InstrumentKind kind,
                       std::uint64_t value, std::vector<obs::Attribute> attributes) {
    if (emitter == nullptr || emitter->sinks().empty()) {
        return;
    }
    obs::MetricEvent metric;
    metric.name = name;
    metric.unit = unit;
    metric.description = description;
    metric.instrument = std::move(kind);
    metric.value = value;
    metric.attributes = std::move(attributes);
    // Links the point to the request's trace; nullopt leaves it without a link.
    metric.exemplar_context = std::move(trace);
    obs::emit_event(*emitter, std::move(metric));
}

void emit_cache_log(const obs::ObservabilityEmitter* emitter,
                    std::optional<http::TraceContext> trace, std::uint8_t level,
                    std::string message, obs::FixedText summary,
                    std::vector<obs::Attribute> attributes) {
    // Asks about logs rather than sinks, so a metric can go out where the log record beside it is
    // dropped.
    if (emitter == nullptr || !emitter->wants_logs()) {
        return;
    }
    obs::LogEvent event;
    event.level = level;
    event.message = std::move(message);
    event.summary = summary;
    event.target = "tarvex-http-cache";
    event.attributes = std::move(attributes);
    event.trace_context = std::move(trace);
    obs::emit_event(*emitter, std::move(event));
}

void report_evictions(const http::HttpContext& context, std::string_view zone_label,
                      std::uint64_t capacity, std::uint64_t expired) {
    const obs::ObservabilityEmitter* emitter = context.emitter.get();
    // With both counts zero nothing is sent, so a request that evicted nothing adds no zero
    // points.
    if (emitter == nullptr || (capacity == 0 && expired == 0)) {
        return;
    }
    const std::string zone = zone_label.empty() ? std::string("global") : std::string(zone_label);
    const auto trace = http::get_request_trace_context(context);
    // Sends one counter point and one debug record for a single cause. Metric and log use
    // different reason words, for example size and capacity_reached_lru, so a change to one does
    // not carry over to the other.
    auto one = [&](std::uint64_t n, obs::FixedText reason, obs::FixedText log_reason,
                   std::string message) {
        emit_cache_metric(emitter, trace, "tarvex.cache.evictions", "{entry}",
                          "Number of cache entries evicted from the HTTP cache.",
                          obs::InstrumentKind::counter(), n,
                          {{"tarvex.cache.zone", zone}, {"tarvex.cache.reason", reason}});
        emit_cache_log(emitter, trace, obs::log_level::Debug, std::move(message),
                       "Cache entries evicted",
                       {{"eviction.reason", log_reason},
                        {"eviction.count", static_cast<std::int64_t>(n)},
                        {"tarvex.cache.zone", zone}});
    };
    // The causes are reported apart: 3 expired and 2 for capacity give two points, 3 and 2, not
    // one of 5.
    if (expired > 0) {
        one(expired, "expired", "ttl_expired",
            fmt::format("Evicted {} expired cache entries from zone {}", expired, zone));
    }
    if (capacity > 0) {
        one(capacity, "size", "capacity_reached_lru",
            fmt::format("Evicted {} cache entries (capacity) from zone {}", capacity, zone));
    }
}

std::string key_fingerprint(std::string_view key) {
    // The query is looked for in the first line only; a question mark after the first newline
    // belongs to the rest of the key and stays. Without a newline the whole key counts as the
    // first line.
    const std::size_t line_end = std::min(key.find('\n'), key.size());
    const std::size_t question = key.substr(0, line_end).find('?');
    std::string without;
    std::optional<std::string_view> query;
    if (question != std::string_view::npos) {
        query = key.substr(question + 1, line_end - question - 1);
        // What follows the first line is joined back on, newline included: "a/p?x=1", newline, "v"
        // becomes "a/p", newline, "v", with "x=1" as the query.
        without = std::string(key.substr(0, question)) + std::string(key.substr(line_end));
    } else {
        without = std::string(key);
    }
    // The hash covers the whole text without its query, not just the part cut off, so long keys
    // that share their first 48 bytes can still be told apart. A text of exactly 48 bytes is kept
    // whole.
    std::string out =
        without.size() > 48
            ? fmt::format("{}... h={}", std::string_view(without).substr(0, 48), hash_hex(without))
            : without;
    // A first line ending in a question mark has an empty query, which is still hashed and so
    // differs from a key with no question mark.
    if (query) {
        out += " q=" + hash_hex(*query);
    }
    return out;
}

void record_cache_outcome(http::HttpContext& context, const CacheRequestReport& report) {
    const std::string zone = report.zone.empty() ? std::string("global") : report.zone;
    if (report.evictions) {
        // The pair holds expired first and capacity second, while report_evictions takes capacity
        // first, hence the swapped order.
        report_evictions(context, report.zone, report.evictions->second,
                         report.evictions->first);
    }
    // Presence says that a response was stored, the value in which scope: false still counts as a
    // store, a public one.
    if (report.stored_private) {
        emit_metric(
            context, "tarvex.cache.stores", "{response}",
            "Number of responses stored in the HTTP cache.", obs::InstrumentKind::counter(), 1,
            {{"tarvex.cache.zone", zone},
             {"tarvex.cache.scope", std::string(*report.stored_private ? "private" : "public")},
             {"http.response.status_code", std::int64_t{report.status}}});
    }
    if (report.entries) {
        // metric_result replaces the result for the metric alone; the attributes and log fields
        // below keep report.result.
        const std::string_view result =
            report.metric_result.empty() ? report.result : report.metric_result;
        std::vector<obs::Attribute> attributes = {{"tarvex.cache.zone", zone},
                                                  {"tarvex.cache.result", std::string(result)}};
        if (report.scope_private) {
            attributes.push_back(
                {"tarvex.cache.scope", std::string(*report.scope_private ? "private" : "public")});
        }
        // The test looks at the result as the metric shows it, so an override also decides whether
        // a reason is attached. detail wins over bypass_reason.
        if (result == "miss" || result == "bypass") {
            const std::string_view reason =
                !report.detail.empty() ? report.detail : report.bypass_reason;
            if (!reason.empty()) {
                attributes.push_back({"tarvex.cache.reason", std::string(reason)});
            }
        }
        emit_metric(context, "tarvex.cache.requests", "{request}",
                    "Number of cache lookups handled by the HTTP cache.",
                    obs::InstrumentKind::counter(), 1, std::move(attributes));
        emit_metric(context, "tarvex.cache.entries", "{entry}",
                    "Number of entries currently stored in the HTTP cache.",
                    obs::InstrumentKind::gauge(), *report.entries, {{"tarvex.cache.zone", zone}});
    }
    // No emitter is needed from here on. Values that were not reported are left out rather than
    // written empty.
    auto& attributes = http::request_attributes_mut(context);
    attributes["tarvex.cache.result"] = std::string(report.result);
    attributes["tarvex.cache.zone"] = zone;
    if (report.scope_private) {
        attributes["tarvex.cache.scope"] =
            std::string(*report.scope_private ? "private" : "public");
    }
    if (!report.detail.empty()) {
        attributes["tarvex.cache.detail"] = std::string(report.detail);
    }
    if (report.key_uri) {
        attributes["tarvex.cache.key.uri"] = *report.key_uri;
    }
    if (report.key_method) {
        attributes["tarvex.cache.key.method"] = *report.key_method;
    }
    if (!report.bypass_reason.empty()) {
        attributes["tarvex.cache.bypass_reason"] = std::string(report.bypass_reason);
    }
    if (report.evaluated_cookies) {
        attributes["tarvex.cache.key.evaluated_cookies"] =
            fmt::format("{}", fmt::join(*report.evaluated_cookies, ";"));
    }
    auto& fields = http::request_log_fields_mut(context);
    fields["tarvex.cache.result"] = std::string(report.result);
    fields["tarvex.cache.zone"] = zone;
    // The log gets the fingerprint instead of the key text, so the query in the key's first line
    // appears there as a hash.
    fields["tarvex.cache.key_fingerprint"] = key_fingerprint(report.key_text);
    if (!report.detail.empty()) {
        fields["tarvex.cache.detail"] = std::string(report.detail);
    }
    if (!report.bypass_reason.empty()) {
        fields["tarvex.cache.bypass_reason"] = std::string(report.bypass_reason);
    }
    if (report.coalesced) {
        fields["tarvex.cache.coalesced"] = true;
        fields["tarvex.cache.coalesce_wait_duration_ms"] = report.coalesce_wait_ms;
    } else if (report.coalescing_reported) {
        // An explicit false with a zero wait marks a request whose coalescing was reported but did
        // not happen; with neither flag set both fields are absent.
        fields["tarvex.cache.coalesced"] = false;
        fields["tarvex.cache.coalesce_wait_duration_ms"] = 0.0;
    }
}

}  // namespace tarvex::http_cache
