#pragma once

// Access-log records, application log records and span starts and ends as OTLP log records and
// spans, handed to the pipelines' buffers. Runs inside the exporter task only.

#include <list>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/registries.hpp"
#include "modules/observability-otlp/otlp_settings.hpp"
#include "modules/observability-otlp/pipeline/pipelines.hpp"
#include "types/observability/observability_blocks.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::otlp {

inline constexpr std::size_t kSpanCacheCapacity = 65536;

struct PendingSpan {
    std::string key;
    Span span;
};

// Pending spans by key, least recently used first out.
class SpanCache {
  public:
    explicit SpanCache(std::size_t capacity = kSpanCacheCapacity) : capacity_(capacity) {}

    // Inserts as most recently used; gives back the span it pushed out (same key, or the least
    // recently used one when full).
    std::optional<Span> insert(std::string key, Span span);
    // Marks the span as most recently used; null without one.
    const Span* touch(const std::string& key);
    std::optional<Span> remove(const std::string& key);
    std::size_t size() const { return index_.size(); }
    void clear();

  private:
    std::size_t capacity_;
    std::list<PendingSpan> order_;  // front: most recently used
    std::unordered_map<std::string, std::list<PendingSpan>::iterator> index_;
};

struct TracesPipelineEntry {
    SpanCache cache;
    std::vector<observability::BaggagePromotionRule> baggage_rules;
    std::shared_ptr<SpanBuffer> buffer;
    std::shared_ptr<DoneSignal> done;
    observability::SharedControlPlaneMetadata control_plane;
};

struct LogsPipelineEntry {
    std::vector<observability::BaggagePromotionRule> baggage_rules;
    std::shared_ptr<LogBuffer> buffer;
    std::shared_ptr<DoneSignal> done;
    observability::SharedControlPlaneMetadata control_plane;
};

class EventMapper {
  public:
    explicit EventMapper(core::TypedRegistriesHandle registries = nullptr);

    void map_access_log(const observability::AccessLogEvent& event, const OtlpSettings& settings,
                        const observability::ObservabilityBlockConfig& block,
                        LogsPipelineEntry& logs);
    void map_application_log(const observability::LogEvent& event, const OtlpSettings& settings,
                             LogsPipelineEntry& logs);
    void map_span_start(const observability::SpanStartEvent& event, TracesPipelineEntry& traces);
    void map_span_end(const observability::SpanEndEvent& event, TracesPipelineEntry& traces);

  private:
    std::string random_trace_id();
    std::string random_span_id();
    void finish_evicted(Span&& span, TracesPipelineEntry& traces);

    core::TypedRegistriesHandle registries_;
    std::mt19937_64 random_;
};

}  // namespace tarvex::otlp
