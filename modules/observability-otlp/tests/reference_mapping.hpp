/*
 * Declares a mapper that turns log and span events into generated protobuf messages, and two
 * functions that wrap those messages into whole requests. Log events are collected in
 * ReferenceLogs, while a span waits in the cache inside ReferenceTraces from its start to its end
 * and then joins the finished spans. Baggage rules and control plane metadata sit beside the
 * results, so a caller sets them before mapping.
 */
#pragma once

// The exporter's former event mapping and request building on the generated protobuf messages:
// the reference the directly written wire bytes are checked against.

#include <list>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "modules/observability-otlp/access_log_visitor.hpp"
#include "modules/observability-otlp/event_mapping.hpp"
#include "modules/observability-otlp/otlp_attribute.hpp"

namespace tarvex::otlp::reference {

struct ReferencePendingSpan {
    std::string key;
    Span span;
};

class ReferenceSpanCache {
  public:
    explicit ReferenceSpanCache(std::size_t capacity = kSpanCacheCapacity) : capacity_(capacity) {}
    // Hands back the span that had to leave, for want of room or because its key was taken again,
    // so it can still be exported.
    std::optional<Span> insert(std::string key, Span span);
    const Span* touch(const std::string& key);
    std::optional<Span> remove(const std::string& key);
    std::size_t size() const { return index_.size(); }
    void clear();

  private:
    std::size_t capacity_;
    std::list<ReferencePendingSpan> order_;
    // Iterators of a std::list stay valid while other entries come and go, which lets the index
    // hold them; list and index must change together.
    std::unordered_map<std::string, std::list<ReferencePendingSpan>::iterator> index_;
};

struct ReferenceLog {
    std::string scope;
    LogRecord record;
};

struct ReferenceLogs {
    std::vector<observability::BaggagePromotionRule> baggage_rules;
    observability::SharedControlPlaneMetadata control_plane;
    std::vector<ReferenceLog> records;
};

struct ReferenceTraces {
    ReferenceSpanCache cache;
    std::vector<observability::BaggagePromotionRule> baggage_rules;
    observability::SharedControlPlaneMetadata control_plane;
    std::vector<Span> spans;
};

class ReferenceMapper {
  public:
    ReferenceMapper(UnixNanoClock clock, std::uint64_t seed);

    // Legacy access logs come out with the unknown-format body: the reference has no registries.
    void map_access_log(const observability::AccessLogEvent& event, const OtlpSettings& settings,
                        const observability::ObservabilityBlockConfig& block, ReferenceLogs& logs);
    void map_application_log(const observability::LogEvent& event, const OtlpSettings& settings,
                             ReferenceLogs& logs);
    void map_span_start(const observability::SpanStartEvent& event, ReferenceTraces& traces);
    void map_span_end(const observability::SpanEndEvent& event, ReferenceTraces& traces);

  private:
    std::string random_trace_id();
    std::string random_span_id();
    void finish_evicted(Span&& span, ReferenceTraces& traces);

    UnixNanoClock clock_;
    // Seeded by the caller, so ids repeat from run to run as long as they are drawn in the same
    // order.
    std::mt19937_64 random_;
};

LogsRequest reference_logs_request(const Resource& resource, std::vector<ReferenceLog>& batch);
TracesRequest reference_traces_request(const Resource& resource, std::vector<Span>& batch);

}  // namespace tarvex::otlp::reference
