#pragma once

// The logs, traces and metrics pipelines: each a detached task that takes what the exporter
// task hands it, builds export requests and sends them, one at a time, until the exporter
// cancels it; then it exports once more and sends its done signal.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "modules/observability-otlp/pipeline/metrics/metric_store.hpp"
#include "modules/observability-otlp/pipeline/pipeline_support.hpp"
#include "modules/observability-otlp/pipeline/signal_buffer.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace tarvex::otlp {

using LogsRequest = opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using TracesRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using MetricsRequest = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using Resource = opentelemetry::proto::resource::v1::Resource;
using LogRecord = opentelemetry::proto::logs::v1::LogRecord;
using Span = opentelemetry::proto::trace::v1::Span;

// Logs and traces travel from the exporter task to their pipelines already in their wire
// form: one encoded LogRecord or Span per entry.
struct LogEntry {
    std::string scope;
    std::string record;  // the LogRecord's protobuf bytes
};

// A slot keeps its record's room for the next one, not an outsized record's.
inline void trim_storage(LogEntry& entry) {
    trim_storage(entry.record);
}

using LogBuffer = SignalBuffer<LogEntry>;
using SpanBuffer = SignalBuffer<std::string>;  // each a Span's protobuf bytes

// Never waits: the record is buffered, or dropped and counted.
void push_log_record(LogBuffer& buffer, std::string_view scope, std::string&& record);
void push_span(SpanBuffer& buffer, std::string&& span);
// The slot of the buffer's next entry, for a producer that writes it in place and then calls
// commit_push(); null when the buffer is full, the entry then dropped and counted.
LogEntry* log_slot(LogBuffer& buffer);
std::string* span_slot(SpanBuffer& buffer);
// The same as push_log_record and push_span for a record or span given as its message (tests).
void push_log_record(LogBuffer& buffer, std::string_view scope, const LogRecord& record);
void push_span(SpanBuffer& buffer, const Span& span);

struct LogsPipelineSettings {
    Resource resource;
    std::uint64_t batch_size = 512;
    std::chrono::nanoseconds export_interval = std::chrono::seconds(5);
    std::chrono::nanoseconds export_timeout = std::chrono::seconds(30);
    std::shared_ptr<LogBuffer> buffer;
    SignalExporter<EncodedRequest> exporter;
    std::shared_ptr<core::CancellationToken> stop;
    std::shared_ptr<DoneSignal> done;
};

struct TracesPipelineSettings {
    Resource resource;
    std::uint64_t batch_size = 512;
    std::chrono::nanoseconds export_interval = std::chrono::seconds(5);
    std::chrono::nanoseconds export_timeout = std::chrono::seconds(30);
    std::shared_ptr<SpanBuffer> buffer;
    SignalExporter<EncodedRequest> exporter;
    std::shared_ptr<core::CancellationToken> stop;
    std::shared_ptr<DoneSignal> done;
};

struct MetricsPipelineSettings {
    Resource resource;
    std::chrono::nanoseconds read_interval = std::chrono::seconds(30);
    std::chrono::nanoseconds export_timeout = std::chrono::seconds(30);
    std::shared_ptr<metrics::MetricStore> store;
    SignalExporter<MetricsRequest> exporter;
    std::shared_ptr<core::CancellationToken> stop;
    std::shared_ptr<DoneSignal> done;
};

// One request of up to `batch_size` records, written into `out` (cleared first): ScopeLogs by
// scope name in byte order. `resource` is the Resource's protobuf bytes.
void build_logs_request(std::string_view resource, const std::vector<LogEntry>& batch,
                        std::string& out);
void build_traces_request(std::string_view resource, const std::vector<std::string>& batch,
                          std::string& out);

boost::asio::awaitable<void> run_logs_pipeline(LogsPipelineSettings settings);
boost::asio::awaitable<void> run_traces_pipeline(TracesPipelineSettings settings);
boost::asio::awaitable<void> run_metrics_pipeline(MetricsPipelineSettings settings);

// One read of the store and its export; false when the export failed.
boost::asio::awaitable<bool> collect_and_export_metrics(const MetricsPipelineSettings& settings);

}  // namespace tarvex::otlp
