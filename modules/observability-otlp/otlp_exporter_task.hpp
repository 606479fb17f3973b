#pragma once

// The one long-running task of the OTLP exporter: takes the messages off the exporter's queue,
// reads each message's settings from its block, finds or starts the logs, traces and metrics
// pipelines of exactly those settings and hands them the event. At the end it stops every
// pipeline and waits for their final exports: traces, then logs, then metrics.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/cancellation.hpp"
#include "core/registries.hpp"
#include "modules/observability-otlp/event_mapping.hpp"
#include "modules/observability-otlp/otlp_settings.hpp"
#include "modules/observability-otlp/pipeline/pipelines.hpp"
#include "modules/observability-otlp/transport/client.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/observability_queue.hpp"

namespace tarvex::otlp {

// How one pipeline sends its requests: the signal's exporter of the client set built for it.
// Logs and traces hand over their requests already encoded.
struct PipelineExporters {
    SignalExporter<EncodedRequest> logs;
    SignalExporter<MetricsRequest> metrics;
    SignalExporter<EncodedRequest> traces;
};

// Builds the exporter object of one pipeline from the message's settings.
using ClientSetFactory = std::function<Result<PipelineExporters>(const OtlpSettings&)>;

// The production factory: the transports of Part of the transport layer, with its retry policy.
ClientSetFactory default_client_set_factory(transport::RetryPolicy retry = {},
                                            transport::TransportTuning tuning = {});

// The task waits for a pipeline to make room only while fewer messages than this wait behind
// it: past that, what the other signals queued would wait too long behind one signal's
// receiver, and the entries that find no room are dropped instead.
inline constexpr std::size_t kRoomWaitBacklog = 64;

struct ExporterTaskOptions {
    std::chrono::nanoseconds export_timeout = kExportTimeout;
    ClientSetFactory client_sets;  // empty: default_client_set_factory()
    // Where the pipelines run; empty: on the task's own executor.
    boost::asio::any_io_executor pipelines;
};

class OtlpExporterTask {
  public:
    OtlpExporterTask(std::shared_ptr<observability::ObservabilityQueue> queue,
                     observability::SharedObservabilityEmitter own_emitter,
                     std::shared_ptr<core::CancellationToken> token,
                     core::TypedRegistriesHandle registries, ExporterTaskOptions options = {});

    // Runs until the token is cancelled or the queue is closed and empty, then flushes.
    boost::asio::awaitable<void> run();

    // One message; public for tests that drive the task without a queue.
    void handle(const observability::ObservabilityMessage& message,
                const boost::asio::any_io_executor& executor);
    boost::asio::awaitable<void> shutdown();

    std::size_t pipeline_sets() const { return traces_.size(); }

  private:
    struct MetricsCacheEntry {
        metrics::MetricsPipelineEntry entry;
        std::shared_ptr<DoneSignal> done;
    };

    // The settings and entries of the block seen last: a block is immutable, and nearly every
    // message of a busy server comes from the same one, so its settings are read once.
    struct BlockEntries {
        std::shared_ptr<const observability::ObservabilityBlockConfig> block;
        OtlpSettings settings;
        TracesPipelineEntry* traces = nullptr;
        LogsPipelineEntry* logs = nullptr;
        MetricsCacheEntry* metrics = nullptr;
    };

    // Whether the pipeline a message feeds lacks room for all it may push, and the wait for
    // that room (see wait_for_room).
    bool lacks_room(const observability::ObservabilityMessage& message) const;
    boost::asio::awaitable<void> make_room(const observability::ObservabilityMessage& message,
                                           boost::asio::steady_timer& timer);
    void find_or_start_pipelines(const observability::ObservabilityMessage& message,
                                 const boost::asio::any_io_executor& executor);
    void dispatch(const observability::ObservabilityEvent& event,
                  const observability::ObservabilityBlockConfig& block);
    void map_access_log(const observability::HttpAccessLogEntry& entry,
                        const observability::ObservabilityBlockConfig& block);
    void report_pipeline_error(std::string_view signal, const std::string& message);
    Result<PipelineExporters> client_set(const OtlpSettings& settings);

    std::shared_ptr<observability::ObservabilityQueue> queue_;
    observability::SharedObservabilityEmitter own_emitter_;
    std::shared_ptr<core::CancellationToken> token_;
    core::TypedRegistriesHandle registries_;
    ExporterTaskOptions options_;
    // Every pipeline of one signal waits on that signal's token: the final exports are made
    // one signal after the other.
    std::shared_ptr<core::CancellationToken> traces_stop_ = core::CancellationToken::create();
    std::shared_ptr<core::CancellationToken> logs_stop_ = core::CancellationToken::create();
    std::shared_ptr<core::CancellationToken> metrics_stop_ = core::CancellationToken::create();
    EventMapper mapper_;
    std::unordered_map<std::string, TracesPipelineEntry> traces_;
    std::unordered_map<std::string, LogsPipelineEntry> logs_;
    std::unordered_map<std::string, MetricsCacheEntry> metrics_;
    BlockEntries last_;
    // Set when a message started pipelines: the task lets them start before it goes on.
    bool started_pipelines_ = false;
};

}  // namespace tarvex::otlp
