#include "modules/observability-otlp/otlp_exporter_task.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/prefetch.hpp"
#include "core/server_counters.hpp"
#include "opentelemetry/proto/resource/v1/resource.pb.h"
#include "types/observability/observability_event.hpp"
#include "types/observability/released_messages.hpp"

namespace tarvex::otlp {

namespace obs = observability;

OtlpExporterTask::OtlpExporterTask(std::shared_ptr<obs::ObservabilityQueue> queue,
                                   obs::SharedObservabilityEmitter own_emitter,
                                   std::shared_ptr<core::CancellationToken> token,
                                   core::TypedRegistriesHandle registries,
                                   ExporterTaskOptions options)
    : queue_(std::move(queue)),
      own_emitter_(std::move(own_emitter)),
      token_(std::move(token)),
      registries_(std::move(registries)),
      options_(std::move(options)),
      mapper_(registries_) {
    if (!options_.client_sets)
        options_.client_sets = default_client_set_factory();
}

Result<PipelineExporters> OtlpExporterTask::client_set(const OtlpSettings& settings) {
    return options_.client_sets(settings);
}

void OtlpExporterTask::report_pipeline_error(std::string_view signal, const std::string& message) {
    if (!own_emitter_)
        return;
    obs::LogEvent event;
    event.level = obs::log_level::Warn;
    event.target = "tarvex-observability-otlp";
    if (signal == "logs") {
        event.summary = obs::FixedText("Error with logs pipeline");
    } else if (signal == "metrics") {
        event.summary = obs::FixedText("Error with metrics pipeline");
    } else {
        event.summary = obs::FixedText("Error with traces pipeline");
    }
    event.message = std::string(event.summary.view()) + ": " + message;
    event.attributes.resize(1);
    event.attributes.front().name = "error.message";
    event.attributes.front().value.emplace<std::string>(message);
    obs::emit_event(*own_emitter_, std::move(event));
}

void OtlpExporterTask::find_or_start_pipelines(const obs::ObservabilityMessage& message,
                                               const boost::asio::any_io_executor& own) {
    const boost::asio::any_io_executor& executor = options_.pipelines ? options_.pipelines : own;
    const OtlpSettings settings = read_otlp_settings(message.block->block);
    const std::string key = pipeline_key(settings);

    auto traces = traces_.find(key);
    if (traces == traces_.end()) {
        TracesPipelineEntry entry;
        entry.baggage_rules = settings.baggage_rules;
        entry.control_plane = message.control_plane;
        if (settings.traces) {
            if (auto clients = client_set(settings)) {
                TracesPipelineSettings p;
                p.resource = build_resource(settings.service_name);
                p.batch_size = settings.traces->export_batch_size.value_or(kDefaultBatchSize);
                p.export_interval =
                    settings.traces->export_interval.value_or(kDefaultExportInterval);
                p.export_timeout = options_.export_timeout;
                p.buffer = std::make_shared<SpanBuffer>(executor, kBufferCapacity);
                p.buffer->set_wake_threshold(p.batch_size);
                p.exporter = std::move(clients->traces);
                p.stop = traces_stop_;
                p.done = std::make_shared<DoneSignal>();
                entry.buffer = p.buffer;
                entry.done = p.done;
                boost::asio::co_spawn(executor, run_traces_pipeline(std::move(p)),
                                      boost::asio::detached);
                started_pipelines_ = true;
            } else {
                report_pipeline_error("traces", clients.error().full_message());
            }
        }
        traces = traces_.emplace(key, std::move(entry)).first;
    }

    auto logs = logs_.find(key);
    if (logs == logs_.end()) {
        LogsPipelineEntry entry;
        entry.baggage_rules = settings.baggage_rules;
        entry.control_plane = message.control_plane;
        if (settings.logs) {
            if (auto clients = client_set(settings)) {
                LogsPipelineSettings p;
                p.resource = build_resource(settings.service_name);
                p.batch_size = settings.logs->export_batch_size.value_or(kDefaultBatchSize);
                p.export_interval = settings.logs->export_interval.value_or(kDefaultExportInterval);
                p.export_timeout = options_.export_timeout;
                p.buffer = std::make_shared<LogBuffer>(executor, kBufferCapacity);
                p.buffer->set_wake_threshold(p.batch_size);
                p.exporter = std::move(clients->logs);
                p.stop = logs_stop_;
                p.done = std::make_shared<DoneSignal>();
                entry.buffer = p.buffer;
                entry.done = p.done;
                boost::asio::co_spawn(executor, run_logs_pipeline(std::move(p)),
                                      boost::asio::detached);
                started_pipelines_ = true;
            } else {
                report_pipeline_error("logs", clients.error().full_message());
            }
        }
        logs = logs_.emplace(key, std::move(entry)).first;
    }

    auto metric = metrics_.find(key);
    if (metric == metrics_.end()) {
        MetricsCacheEntry entry;
        entry.entry.baggage_rules = settings.baggage_rules;
        if (settings.metrics) {
            if (auto clients = client_set(settings)) {
                MetricsPipelineSettings p;
                p.resource = build_resource(settings.service_name);
                p.read_interval = settings.metrics->read_interval.value_or(kDefaultReadInterval);
                p.export_timeout = options_.export_timeout;
                p.store = std::make_shared<metrics::MetricStore>(
                    settings.metrics->exemplars.value_or(true),
                    settings.metrics->native_histograms.value_or(true));
                p.exporter = std::move(clients->metrics);
                p.stop = metrics_stop_;
                p.done = std::make_shared<DoneSignal>();
                entry.entry.store = p.store;
                entry.done = p.done;
                boost::asio::co_spawn(executor, run_metrics_pipeline(std::move(p)),
                                      boost::asio::detached);
                started_pipelines_ = true;
            } else {
                report_pipeline_error("metrics", clients.error().full_message());
            }
        }
        metric = metrics_.emplace(key, std::move(entry)).first;
    }
    // Elements of an unordered_map keep their address; entries are never removed while the
    // task runs.
    last_.block = message.block;
    last_.settings = settings;
    last_.traces = &traces->second;
    last_.logs = &logs->second;
    last_.metrics = &metric->second;
}

bool OtlpExporterTask::lacks_room(const obs::ObservabilityMessage& message) const {
    if (message.spans)
        return last_.traces->buffer && !has_room(*last_.traces->buffer, message.spans->records());
    if (message.batch)
        return last_.logs->buffer && !has_room(*last_.logs->buffer, message.batch->size());
    return false;
}

boost::asio::awaitable<void> OtlpExporterTask::make_room(const obs::ObservabilityMessage& message,
                                                         boost::asio::steady_timer& timer) {
    const std::function<bool()> give_up = [this] {
        return token_->is_cancelled() || queue_->size() >= kRoomWaitBacklog;
    };
    if (message.spans)
        co_await wait_for_room(last_.traces->buffer, message.spans->records(), timer, give_up);
    else
        co_await wait_for_room(last_.logs->buffer, message.batch->size(), timer, give_up);
}

void OtlpExporterTask::handle(const obs::ObservabilityMessage& message,
                              const boost::asio::any_io_executor& executor) {
    if ((!message.event && !message.batch && !message.aggregate && !message.spans) ||
        !message.block)
        return;
    if (last_.block != message.block)
        find_or_start_pipelines(message, executor);
    if (message.aggregate) {
        // A thread's points gathered per series: one merge per series, not one per point.
        const std::uint64_t now = now_unix_nano();
        for (const obs::MetricAggregate& gathered : message.aggregate->entries)
            metrics::record_aggregate(gathered, last_.metrics->entry, now);
        return;
    }
    if (message.spans) {
        mapper_.map_span_block(*message.spans, *last_.traces);
        return;
    }
    if (message.event) {
        dispatch(*message.event, *message.block);
        return;
    }
    // A thread's events, in the order it emitted them; all of one block. Access-log records
    // were written on another core: the one after next has its first lines asked for, the next
    // one the rest (its first lines say where the rest is), so the record being mapped rarely
    // waits on memory.
    const obs::EventBatch& batch = *message.batch;
    const auto& records = batch.access_logs;
    auto record_of = [&](std::size_t at) -> const obs::HttpAccessLogEntry* {
        return at < records.size() ? records[at].entry.get() : nullptr;
    };
    if (const auto* first = record_of(0))
        first->prefetch();
    batch.each_in_order(
        [&](const obs::ObservabilityEvent& event) { dispatch(event, *message.block); },
        [&](std::size_t at) {
            if (const auto* after_next = record_of(at + 2))
                core::prefetch_for_reading(after_next, 2 * core::kCacheLine);
            if (const auto* next = record_of(at + 1))
                next->prefetch();
            if (const auto* record = record_of(at))
                map_access_log(*record, *message.block);
        });
}

void OtlpExporterTask::map_access_log(const obs::HttpAccessLogEntry& entry,
                                      const obs::ObservabilityBlockConfig& block) {
    if (entry.kind() == "init")
        return;
    mapper_.map_access_log(entry, last_.settings, block, *last_.logs);
}

void OtlpExporterTask::dispatch(const obs::ObservabilityEvent& event,
                                const obs::ObservabilityBlockConfig& block) {
    const OtlpSettings& settings = last_.settings;
    if (const auto* completed = event.get<obs::CompletedSpanEvent>()) {
        mapper_.map_completed_span(*completed, *last_.traces);
    } else if (const auto* access = event.get<obs::AccessLogEvent>()) {
        if (access->entry)
            map_access_log(*access->entry, block);
    } else if (const auto* log = event.get<obs::LogEvent>()) {
        mapper_.map_application_log(*log, settings, *last_.logs);
    } else if (const auto* start = event.get<obs::SpanStartEvent>()) {
        mapper_.map_span_start(*start, *last_.traces);
    } else if (const auto* end = event.get<obs::SpanEndEvent>()) {
        mapper_.map_span_end(*end, *last_.traces);
    } else if (const auto* m = event.get<obs::MetricEvent>()) {
        metrics::record_metric(*m, last_.metrics->entry, now_unix_nano());
    }
}

boost::asio::awaitable<void> OtlpExporterTask::run() {
    auto executor = co_await boost::asio::this_coro::executor;
    auto callback = token_->on_cancel([q = queue_] { q->wake_receivers(); });
    // Messages taken but not yet subtracted from the queue-length counter: it is settled before
    // every wait, and every so often while busy, not once per message, so that the task does
    // not fight the emitting threads over its cache line.
    std::int64_t taken = 0;
    std::size_t burst = 0;  // messages taken since the last wait
    std::size_t unyielded = 0;  // events handled since the pipelines last had a turn
    boost::asio::steady_timer pause(executor);
    boost::asio::steady_timer room(executor);
    // Events go back to the threads that built them to be freed (see released_messages.hpp).
    obs::ReleasedMessages released;
    auto settle_count = [&] {
        if (taken > 0)
            core::server_counters().queue_length.fetch_sub(taken, std::memory_order_relaxed);
        taken = 0;
    };
    // Partly filled batches of released messages go back only when the task goes idle: handed
    // back at every short pause, each would be a new batch for a handful of messages.
    auto settle = [&] {
        released.flush();
        settle_count();
    };
    for (;;) {
        if (token_->is_cancelled())
            break;
        auto message = queue_->try_receive();
        if (!message && burst > 0) {
            // Busy: look again shortly rather than be woken by every sender, which would cost
            // each emitting thread a wake-up of this task. Shortly: what queues up meanwhile
            // reaches the pipelines' buffers in one burst, and at 2 ms two busy request threads
            // queued more spans than a buffer holds while its export was in flight.
            settle_count();
            burst = 0;
            pause.expires_after(std::chrono::microseconds(500));
            co_await pause.async_wait(boost::asio::use_awaitable);
            continue;
        }
        if (!message) {
            settle();
            auto stop = [t = token_] { return t->is_cancelled(); };
            auto receive = queue_->async_receive(stop);
            message = co_await std::move(receive);
            if (!message)
                break;
        }
        ++burst;
        if (++taken >= 256)
            settle_count();
        unyielded += message->batch       ? message->batch->size()
                     : message->aggregate ? message->aggregate->entries.size()
                     : message->spans     ? message->spans->records()
                                          : 1;
        if (message->block && (message->spans || message->batch)) {
            if (last_.block != message->block)
                find_or_start_pipelines(*message, executor);
            if (lacks_room(*message)) {
                settle_count();
                co_await make_room(*message, room);
            }
        }
        handle(*message, executor);
        released.release(std::move(*message));
        if (std::exchange(started_pipelines_, false)) {
            // New pipelines take their first tick before more of their records are queued.
            unyielded = 0;
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
        } else if (unyielded >= 64) {
            unyielded = 0;
            // What else runs on this thread (the pipelines, when they have no executor of their
            // own) gets its turn while the queue stays busy, or their buffers would only fill.
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
        }
    }
    // What was queued before the stop still leaves with the final exports.
    while (auto message = queue_->try_receive()) {
        ++taken;
        handle(*message, executor);
        released.release(std::move(*message));
    }
    settle();
    token_->remove_callback(callback);
    co_await shutdown();
}

boost::asio::awaitable<void> OtlpExporterTask::shutdown() {
    token_->cancel();
    // Each signal's pipelines are stopped only once the previous signal's final exports are
    // through, so that receivers see traces, then logs, then metrics.
    auto drain = [](const std::shared_ptr<core::CancellationToken>& stop,
                    std::vector<std::shared_ptr<DoneSignal>> done) -> boost::asio::awaitable<void> {
        stop->cancel();
        for (auto& signal : done) {
            auto wait = signal->token()->wait();
            co_await std::move(wait);
        }
    };
    std::vector<std::shared_ptr<DoneSignal>> done;
    // Spans still waiting for their end are not exported.
    for (auto& [key, entry] : traces_) {
        entry.cache.clear();
        entry.buffer.reset();
        if (entry.done)
            done.push_back(entry.done);
    }
    auto traces = drain(traces_stop_, std::move(done));
    co_await std::move(traces);
    done.clear();
    for (auto& [key, entry] : logs_) {
        entry.buffer.reset();
        if (entry.done)
            done.push_back(entry.done);
    }
    auto logs = drain(logs_stop_, std::move(done));
    co_await std::move(logs);
    done.clear();
    for (auto& [key, entry] : metrics_) {
        entry.entry.store.reset();
        if (entry.done)
            done.push_back(entry.done);
    }
    auto metrics = drain(metrics_stop_, std::move(done));
    co_await std::move(metrics);
    last_ = BlockEntries{};
    traces_.clear();
    logs_.clear();
    metrics_.clear();
}

}  // namespace tarvex::otlp
