#pragma once

// The logs, traces and metrics pipelines: each a detached task that takes what the exporter
// task hands it, builds export requests and sends them, one at a time, until the exporter
// cancels it; then it exports once more and sends its done signal.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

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

// Before the exporter task hands a pipeline many entries at once (a thread's span block, a
// batch of events), it may wait for the pipeline to make room for them: its intake comes in
// bursts of thousands of entries within a millisecond, which the buffer cannot hold while one
// export at a time takes a batch out. It waits only while the pipeline is exporting well (the
// buffer holds a batch the pipeline is about to take or is sending, the last export went
// through, and the one in flight has run under kSlowExport), and never once `give_up` answers
// true: a failing or stuck receiver costs only its own signal's entries, never the others'.
inline constexpr std::chrono::milliseconds kSlowExport{50};
// While waiting, the task looks again this often, also without being woken.
inline constexpr std::chrono::milliseconds kRoomRecheck{1};

template <typename Entry>
bool has_room(const SignalBuffer<Entry>& buffer, std::size_t wanted) {
    return buffer.capacity() - buffer.size() >= std::min(wanted, buffer.capacity() / 2);
}
boost::asio::awaitable<void> wait_for_room(const std::shared_ptr<SpanBuffer>& buffer,
                                           std::size_t wanted, boost::asio::steady_timer& timer,
                                           const std::function<bool()>& give_up);
boost::asio::awaitable<void> wait_for_room(const std::shared_ptr<LogBuffer>& buffer,
                                           std::size_t wanted, boost::asio::steady_timer& timer,
                                           const std::function<bool()>& give_up);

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
