/*
 * Follows configuration reloads along a chain of status records and reports the start and outcome
 * of each one it reaches. The watcher waits for a next record, logs the start, waits for that
 * record to finish, and then reports its error or success. Logs go to the emitter's sinks, or to
 * the process logger when there are none, while the reload counter goes to the emitter in both
 * cases.
 */
#include "modules/metrics-reload/reload_metrics.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger.hpp"

namespace tarvex::metrics_reload {

namespace asio = boost::asio;
namespace obs = observability;

namespace {

constexpr obs::FixedText kTarget = "tarvex-metrics-reload";
constexpr std::string_view kFailurePrefix =
    "Can't reload the server, continuing to run with the previous configuration: ";

// A null emitter counts as having no sinks.
bool has_sinks(const obs::SharedObservabilityEmitter& emitter) {
    return emitter && !emitter->sinks().empty();
}

}  // namespace

void report_reload_start(const obs::SharedObservabilityEmitter& emitter) {
    if (has_sinks(emitter)) {
        obs::LogEvent event;
        event.level = obs::log_level::Info;
        event.message = "Reloading configuration...";
        event.summary = "Configuration reload";
        event.target = kTarget;
        obs::emit_event(emitter, std::move(event));
    } else if (core::log_enabled(core::LogLevel::Info)) {
        core::log_message(core::LogLevel::Info, "Reloading configuration...");
    }
}

// An empty `error` means success: nothing is logged, and the counter event alone records the
// reload.
void report_reload_outcome(const obs::SharedObservabilityEmitter& emitter,
                           const std::optional<std::string>& error) {
    if (error) {
        // The message is moved into the event in the first branch only, so the logger branch still
        // has it whole.
        std::string message = std::string(kFailurePrefix) + *error;
        if (has_sinks(emitter)) {
            obs::LogEvent event;
            event.level = obs::log_level::Warn;
            event.message = std::move(message);
            event.summary = "Configuration reload error";
            event.target = kTarget;
            event.attributes.push_back({"error.message", *error});
            obs::emit_event(emitter, std::move(event));
        } else if (core::log_enabled(core::LogLevel::Warn)) {
            core::log_message(core::LogLevel::Warn, message);
        }
    }
    obs::MetricEvent metric;
    metric.name = "tarvex.reloads";
    metric.description = "Number of configuration reloads performed.";
    metric.unit = "{reload}";
    metric.instrument = obs::InstrumentKind::counter();
    // An increment of one for a single reload, not a running total.
    metric.value = std::uint64_t{1};
    metric.attributes.push_back({"tarvex.reload.successful", !error.has_value()});
    if (error)
        metric.attributes.push_back({"error.message", *error});
    obs::emit_event(emitter, std::move(metric));
}

asio::awaitable<void> watch_reloads(obs::SharedObservabilityEmitter emitter,
                                    std::shared_ptr<core::CancellationToken> stop) {
    using namespace asio::experimental::awaitable_operators;
    // The generation this watcher belongs to is the current one; the reloads after it are
    // followed along the chain of records, so one that begins and ends before this watcher
    // looks again is still reported.
    std::shared_ptr<core::ReloadStatus> watched = core::reload_status().load();
    for (;;) {
        // Cancellation alone does not end the loop: a reload already linked to the chain is
        // reported first.
        if (stop->is_cancelled() && !watched->next())
            co_return;
        // With a next record already present there is nothing to wait for. Otherwise either
        // cancellation or the start signal wakes the watcher.
        if (!watched->next())
            co_await (stop->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                      watched->started->async_wait(asio::as_tuple(asio::use_awaitable)));
        // Reading the chain again tells the two wake-ups apart: without a next record there is no
        // reload to report, and the watcher ends.
        std::shared_ptr<core::ReloadStatus> next = watched->next();
        if (!next)
            co_return;
        watched = std::move(next);
        report_reload_start(emitter);
        // This wait does not listen to `stop`, so a reload whose start was reported also gets its
        // outcome reported. The error is read after the finish signal.
        co_await watched->finished->async_wait(asio::as_tuple(asio::use_awaitable));
        report_reload_outcome(emitter, watched->error());
    }
}

}  // namespace tarvex::metrics_reload
