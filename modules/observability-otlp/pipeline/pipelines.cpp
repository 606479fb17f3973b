#include "modules/observability-otlp/pipeline/pipelines.hpp"

#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/server_counters.hpp"

namespace tarvex::otlp {

namespace {

void count_dropped(std::uint64_t n) {
    core::server_counters().events_dropped.fetch_add(n, std::memory_order_relaxed);
}

enum class Woken : std::uint8_t { Stop, Tick, Wake };

template <typename Buffer>
boost::asio::awaitable<Woken> wait_any(core::CancellationToken& stop, PeriodicTimer& timer,
                                       Buffer* buffer) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (stop.is_cancelled())
        co_return Woken::Stop;
    auto stopped = stop.wait();
    auto ticked = timer.tick();
    if (!buffer) {
        auto race = std::move(stopped) || std::move(ticked);
        auto r = co_await std::move(race);
        co_return r.index() == 0 ? Woken::Stop : Woken::Tick;
    }
    auto woken = buffer->wait();
    auto race = std::move(stopped) || std::move(ticked) || std::move(woken);
    auto r = co_await std::move(race);
    co_return r.index() == 0 ? Woken::Stop : r.index() == 1 ? Woken::Tick : Woken::Wake;
}

// Empties the buffer in batches, one export at a time.
template <typename Settings, typename Entry, typename Build>
boost::asio::awaitable<void> flush(Settings& settings, DropWarning warning, Build build) {
    const std::uint64_t batch_size = std::max<std::uint64_t>(1, settings.batch_size);
    for (;;) {
        std::vector<Entry> batch;
        const std::size_t n = std::min<std::uint64_t>(batch_size, settings.buffer->size());
        batch.reserve(n);
        while (batch.size() < n) {
            auto entry = settings.buffer->try_pop();
            if (!entry)
                break;
            batch.push_back(std::move(*entry));
        }
        if (batch.empty())
            co_return;
        const std::size_t taken = batch.size();
        auto request = build(settings.resource, batch);
        auto outcome = co_await export_within(settings.exporter, request, settings.export_timeout);
        if (transport::is_failure(outcome)) {
            count_dropped(taken);
            warn_once(warning);
        }
    }
}

template <typename Settings, typename Entry, typename Build>
boost::asio::awaitable<void> run_batch_pipeline(Settings settings, DropWarning warning,
                                                Build build) {
    DoneGuard guard{settings.done};
    PeriodicTimer timer(co_await boost::asio::this_coro::executor, settings.export_interval);
    for (;;) {
        Woken woken = co_await wait_any(*settings.stop, timer, settings.buffer.get());
        if (woken == Woken::Stop)
            break;
        if (woken == Woken::Wake && settings.buffer->size() < settings.batch_size)
            continue;
        co_await flush<Settings, Entry>(settings, warning, build);
    }
    co_await flush<Settings, Entry>(settings, warning, build);
}

}  // namespace

void push_log_record(LogBuffer& buffer, std::string_view scope, LogRecord&& record) {
    if (!buffer.try_push(LogEntry{std::string(scope), std::move(record)})) {
        count_dropped(1);
        warn_once(DropWarning::Logs);
    }
}

void push_span(SpanBuffer& buffer, Span&& span) {
    if (!buffer.try_push(std::move(span))) {
        count_dropped(1);
        warn_once(DropWarning::Traces);
    }
}

LogsRequest build_logs_request(const Resource& resource, std::vector<LogEntry>& batch) {
    LogsRequest request;
    auto* rl = request.add_resource_logs();
    *rl->mutable_resource() = resource;
    // std::map orders by bytes, a prefix before its extensions: "tarvex" before "tarvex.access".
    std::map<std::string_view, std::vector<LogEntry*>> by_scope;
    for (auto& entry : batch)
        by_scope[entry.scope].push_back(&entry);
    for (auto& [scope, entries] : by_scope) {
        auto* sl = rl->add_scope_logs();
        sl->mutable_scope()->set_name(std::string(scope));
        sl->mutable_log_records()->Reserve(static_cast<int>(entries.size()));
        for (auto* entry : entries)
            *sl->add_log_records() = std::move(entry->record);
    }
    return request;
}

TracesRequest build_traces_request(const Resource& resource, std::vector<Span>& batch) {
    TracesRequest request;
    auto* rs = request.add_resource_spans();
    *rs->mutable_resource() = resource;
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name("tarvex");
    ss->mutable_spans()->Reserve(static_cast<int>(batch.size()));
    for (auto& span : batch)
        *ss->add_spans() = std::move(span);
    return request;
}

boost::asio::awaitable<void> run_logs_pipeline(LogsPipelineSettings settings) {
    co_await run_batch_pipeline<LogsPipelineSettings, LogEntry>(
        std::move(settings), DropWarning::Logs, build_logs_request);
}

boost::asio::awaitable<void> run_traces_pipeline(TracesPipelineSettings settings) {
    co_await run_batch_pipeline<TracesPipelineSettings, Span>(
        std::move(settings), DropWarning::Traces, build_traces_request);
}

boost::asio::awaitable<bool> collect_and_export_metrics(const MetricsPipelineSettings& settings) {
    auto request =
        metrics::build_metrics_request(*settings.store, settings.resource, now_unix_nano());
    if (!request)
        co_return true;
    auto outcome = co_await export_within(settings.exporter, *request, settings.export_timeout);
    if (transport::is_failure(outcome)) {
        // Nothing is lost: the next read sends the cumulative values again.
        warn_once(DropWarning::Metrics);
        co_return false;
    }
    co_return true;
}

boost::asio::awaitable<void> run_metrics_pipeline(MetricsPipelineSettings settings) {
    DoneGuard guard{settings.done};
    PeriodicTimer timer(co_await boost::asio::this_coro::executor, settings.read_interval);
    for (;;) {
        Woken woken = co_await wait_any<LogBuffer>(*settings.stop, timer, nullptr);
        if (woken == Woken::Stop)
            break;
        co_await collect_and_export_metrics(settings);
    }
    co_await collect_and_export_metrics(settings);
}

}  // namespace tarvex::otlp
