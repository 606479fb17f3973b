/*
 * Turns the process-wide server counters into gauge events once a second and watches the
 * configuration files for changes that have not been loaded. A tick reads the counters, the reload
 * record and the runtime information, emits the gauges in a fixed order, and then runs the drift
 * check. That check shares the `config_drift` flag with the gauges: it compares the files with the
 * recorded baseline, logs a change of state and stores the flag for the next tick to publish.
 */
#include "modules/metrics-admin/admin_metrics.hpp"

#include "core/configuration_adapter.hpp"
#include "core/runtime.hpp"
#include "core/server_counters.hpp"

namespace tarvex::metrics_admin {

namespace obs = observability;

namespace {

constexpr obs::FixedText kTarget = "tarvex-metrics-admin";

// Builds a gauge event without attributes. The type of `value` picks the variant's alternative,
// which is why callers pass an explicit `std::uint64_t` or a double.
void gauge(const obs::SharedObservabilityEmitter& emitter, obs::FixedText name, obs::FixedText unit,
           obs::FixedText description, obs::MetricValue value) {
    obs::MetricEvent metric;
    metric.name = name;
    metric.unit = unit;
    metric.description = description;
    metric.instrument = obs::InstrumentKind::gauge();
    metric.value = value;
    obs::emit_event(emitter, std::move(metric));
}

// Clamps a signed counter before the conversion: -1 becomes 0, where a plain cast would give
// 18446744073709551615.
std::uint64_t unsigned_of(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

void log_record(const obs::SharedObservabilityEmitter& emitter, std::uint8_t level,
                obs::FixedText message, obs::FixedText name) {
    obs::LogEvent event;
    event.level = level;
    event.message = std::string(message);
    event.summary = name;
    event.target = kTarget;
    obs::emit_event(emitter, std::move(event));
}

}  // namespace

void collect_admin_tick(const obs::SharedObservabilityEmitter& emitter) {
    auto& counters = core::server_counters();
    // The steady clock keeps uptime independent of changes to the wall clock.
    const double uptime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - counters.started_at)
            .count();
    gauge(emitter, "tarvex.admin.uptime", "s", "Time since the server started.",
          uptime < 0 ? 0.0 : uptime);
    gauge(emitter, "tarvex.admin.connections_active", "{connection}",
          "Currently open TCP connections across all HTTP listeners.",
          unsigned_of(counters.open_connections.load()));
    gauge(emitter, "tarvex.admin.requests_total", "{request}",
          "Total HTTP requests served across all listeners.",
          unsigned_of(counters.requests_served.load()));
    gauge(emitter, "tarvex.admin.reloads", "{reload}", "Number of configuration reloads performed.",
          counters.reloads.load());
    gauge(emitter, "tarvex.admin.observability_events_dropped", "{event}",
          "Total number of observability events dropped due to backpressure.",
          counters.events_dropped.load());
    gauge(emitter, "tarvex.admin.observability_event_queue_len", "{event}",
          "Approximate current length of the observability event queue.",
          unsigned_of(counters.queue_length.load()));
    // Takes both fields in a single read instead of two. An absent error counts as success, so the
    // gauge is 1 before a reload has failed.
    auto [successful, generation] = counters.reload.read([](const core::ReloadFields& f) {
        return std::pair<std::uint64_t, std::uint64_t>(f.last_reload_error ? 0 : 1,
                                                       f.active_generation);
    });
    gauge(emitter, "tarvex.admin.reload.successful", "{enabled}",
          "Whether the last configuration reload was successful.", successful);
    gauge(emitter, "tarvex.admin.reload.active_generation", "{generation}",
          "Active generation of the configuration being reloaded.", generation);
    const auto runtime = core::RuntimeInformation::instance().read();
    gauge(emitter, "tarvex.admin.runtime.primary_threads", "{thread}", "Number of primary threads.",
          std::uint64_t{runtime.primary_threads});
    gauge(emitter, "tarvex.admin.runtime.io_uring_supported", "{enabled}",
          "Whether io_uring is supported.", std::uint64_t{runtime.io_uring_supported ? 1u : 0u});
    gauge(emitter, "tarvex.admin.runtime.io_uring_runtime_enabled", "{enabled}",
          "Whether io_uring is enabled at runtime.",
          std::uint64_t{runtime.io_uring_runtime_enabled ? 1u : 0u});
    const auto mtime = counters.config_file_mtime.get();
    // A time at or before the epoch, such as a default time point, is published as 0.0.
    const double mtime_seconds = std::chrono::duration<double>(mtime.time_since_epoch()).count();
    gauge(emitter, "tarvex.admin.config_mtime", "s",
          "Last modification time of the configuration source (epoch seconds).",
          mtime_seconds > 0 ? mtime_seconds : 0.0);
    // The drift check runs after this gauge, so drift found in this tick shows up as 1 in the next
    // one.
    gauge(emitter, "tarvex.admin.config_drift", "{drift}",
          "Whether configuration drift is detected (1 = drift, 0 = no drift).",
          std::uint64_t{counters.config_drift.load() ? 1u : 0u});
    check_config_drift(emitter);
}

// With hints switched off this returns before touching a file and leaves the flag as it was.
void check_config_drift(const obs::SharedObservabilityEmitter& emitter) {
    auto& counters = core::server_counters();
    if (!counters.config_drift_hints_enabled.load())
        return;
    // The optional separates "nothing to compare with" from "no drift": without a baseline the
    // flag stays unchanged and nothing is logged.
    std::optional<bool> drift = counters.drift_baseline.read(
        [](const std::optional<core::DriftBaseline>& baseline) -> std::optional<bool> {
            if (!baseline)
                return std::nullopt;
            std::chrono::system_clock::time_point newest{};
            // A file whose time cannot be read is skipped. If none can be read, `newest` stays at
            // the epoch.
            for (const auto& file : baseline->files) {
                if (auto modified = core::modification_time(file); modified && *modified > newest)
                    newest = *modified;
            }
            // Inequality also catches a time that moved backwards. With a baseline of 100, a
            // newest time of 105 or of 95 is drift, and 100 is not.
            return newest != baseline->time;
        });
    if (!drift)
        return;
    // The flag holds the result of the previous check, so a record is logged when the state
    // changes and not again on each tick while it lasts.
    const bool flagged = counters.config_drift.load();
    if (*drift && !flagged) {
        log_record(emitter, obs::log_level::Warn,
                   "Configuration drift detected: configuration source has changed but has not "
                   "been reloaded",
                   "Configuration drift detected");
    } else if (!*drift && flagged) {
        log_record(emitter, obs::log_level::Info,
                   "Configuration drift resolved: configuration has been reloaded",
                   "Configuration drift resolved");
    }
    counters.config_drift.store(*drift);
}

// Both arguments are taken by value so that the coroutine frame keeps them alive across
// suspensions. The first collection comes after one full period.
boost::asio::awaitable<void> collect_admin_metrics(obs::SharedObservabilityEmitter emitter,
                                                   std::shared_ptr<core::CancellationToken> stop) {
    for (;;) {
        const bool tick = co_await sleep_unless_stopped(stop, std::chrono::seconds(1));
        if (!tick)
            break;
        collect_admin_tick(emitter);
    }
}

}  // namespace tarvex::metrics_admin
