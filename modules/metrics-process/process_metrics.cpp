/*
 * Samples the process's CPU times and memory once a second and emits what changed since the
 * previous sample. The collector keeps the last figures and their time; a tick reads both sources,
 * subtracts, stores the new figures and then emits. CPU time goes out as counter increments,
 * utilization as a share of the available CPU time, and memory as signed changes.
 */
#include "modules/metrics-process/process_metrics.hpp"

#include "core/logger.hpp"

namespace tarvex::metrics_process {

namespace obs = observability;

namespace {

constexpr obs::FixedText kCpuTimeDescription = "Total CPU seconds broken down by different states.";
constexpr obs::FixedText kUtilizationDescription =
    "Difference in process.cpu.time since the last measurement, divided by the elapsed time and "
    "number of CPUs available to the process.";

// Memory events pass no `mode`, and then the `cpu.mode` attribute is left out.
void emit(const obs::SharedObservabilityEmitter& emitter, obs::FixedText name, obs::FixedText unit,
          obs::FixedText description, obs::InstrumentKind kind, obs::MetricValue value,
          std::optional<obs::FixedText> mode) {
    obs::MetricEvent metric;
    metric.name = name;
    metric.unit = unit;
    metric.description = description;
    metric.instrument = std::move(kind);
    metric.value = value;
    if (mode)
        metric.attributes.push_back({"cpu.mode", *mode});
    obs::emit_event(emitter, std::move(metric));
}

}  // namespace

// A processor count of 0 is taken as 1, since the count is a factor of the divisor for
// utilization.
ProcessMetricsCollector::ProcessMetricsCollector(unsigned processors,
                                                 std::chrono::steady_clock::time_point start,
                                                 ProcessSource source)
    : processors_(processors == 0 ? 1 : processors), source_(std::move(source)), previous_(start) {}

void ProcessMetricsCollector::tick(const obs::SharedObservabilityEmitter& emitter,
                                   std::chrono::steady_clock::time_point now) {
    // Both reads come before any stored figure changes. If either fails, the old figures and time
    // stay, and the next successful tick covers the longer interval.
    auto times = source_.times();
    if (!times) {
        if (core::log_enabled(core::LogLevel::Debug))
            core::log_message(core::LogLevel::Debug, times.error());
        return;
    }
    auto memory = source_.memory();
    if (!memory) {
        if (core::log_enabled(core::LogLevel::Debug))
            core::log_message(core::LogLevel::Debug, memory.error());
        return;
    }
    // The stored figures start at 0, so the first tick's differences are the full totals so far.
    const double user = times->user_seconds - user_;
    const double system = times->system_seconds - system_;
    // The difference is signed because memory can shrink: 1000 bytes followed by 400 gives -600,
    // which an up-down counter accepts.
    const std::int64_t resident = memory->resident_bytes - resident_;
    const std::int64_t virtual_size = memory->virtual_bytes - virtual_;
    user_ = times->user_seconds;
    system_ = times->system_seconds;
    resident_ = memory->resident_bytes;
    virtual_ = memory->virtual_bytes;
    const double elapsed = std::chrono::duration<double>(now - previous_).count();
    previous_ = now;
    // Keeps a zero or negative interval away from the divisions below.
    if (!(elapsed > 0))
        return;
    // CPU seconds available in the interval: 2 seconds on 8 processors give 16, so 2 seconds of
    // user time are a utilization of 0.125.
    const double capacity = elapsed * processors_;
    emit(emitter, "process.cpu.time", "s", kCpuTimeDescription, obs::InstrumentKind::counter(),
         user, "user");
    emit(emitter, "process.cpu.time", "s", kCpuTimeDescription, obs::InstrumentKind::counter(),
         system, "system");
    emit(emitter, "process.cpu.utilization", "1", kUtilizationDescription,
         obs::InstrumentKind::gauge(), user / capacity, "user");
    emit(emitter, "process.cpu.utilization", "1", kUtilizationDescription,
         obs::InstrumentKind::gauge(), system / capacity, "system");
    emit(emitter, "process.memory.usage", "By", "The amount of physical memory in use.",
         obs::InstrumentKind::up_down_counter(), resident, std::nullopt);
    emit(emitter, "process.memory.virtual", "By", "The amount of committed virtual memory.",
         obs::InstrumentKind::up_down_counter(), virtual_size, std::nullopt);
}

boost::asio::awaitable<void> collect_process_metrics(
    obs::SharedObservabilityEmitter emitter, std::shared_ptr<core::CancellationToken> stop) {
    // The collector lives in the coroutine frame, so its figures last from tick to tick.
    ProcessMetricsCollector collector(platform::online_processor_count(),
                                      std::chrono::steady_clock::now());
    for (;;) {
        const bool tick =
            co_await metrics_admin::sleep_unless_stopped(stop, std::chrono::seconds(1));
        if (!tick)
            break;
        collector.tick(emitter, std::chrono::steady_clock::now());
    }
}

}  // namespace tarvex::metrics_process
