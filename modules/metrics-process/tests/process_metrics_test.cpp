/*
 * Drives the collector with made-up readings and made-up times, so the expected figures are exact
 * and nothing sleeps. Three ticks run in order: a first measurement, one whose memory read fails,
 * and one that has to make up for the failure.
 */
#include "modules/metrics-process/process_metrics.hpp"

#include <gtest/gtest.h>

namespace tarvex::metrics_process {
namespace {

namespace obs = observability;

// Keeps the emitted events in order for access by index.
class RecordingSink : public obs::ObservabilitySink {
  public:
    void emit(obs::ObservabilityEvent event) override { events.push_back(std::move(event)); }
    void emit_shared(obs::SharedObservabilityEvent event) override { events.push_back(*event); }
    bool wants_traces() const override { return false; }
    bool wants_logs() const override { return true; }
    std::vector<obs::ObservabilityEvent> events;
};

TEST(ProcessMetrics, ChangesSinceThePreviousTickAndSkippedFailures) {
    platform::ProcessTimes times{3.0, 1.0};
    platform::ProcessMemory memory{1000, 5000};
    bool memory_fails = false;
    ProcessSource source;
    // The sources capture the local variables by reference, so assigning to those variables
    // changes what the next tick reads.
    source.times = [&] { return tl::expected<platform::ProcessTimes, std::string>(times); };
    source.memory = [&]() -> tl::expected<platform::ProcessMemory, std::string> {
        if (memory_fails)
            return tl::unexpected(std::string("/proc/self/statm failed: gone"));
        return memory;
    };
    // An arbitrary fixed point: the collector uses only differences between times.
    auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    ProcessMetricsCollector collector(8, start, source);
    auto sink = std::make_shared<RecordingSink>();
    obs::SharedObservabilityEmitter emitter = std::make_shared<const obs::ObservabilityEmitter>(
        std::vector<std::shared_ptr<obs::ObservabilitySink>>{sink}, std::nullopt);

    collector.tick(emitter, start + std::chrono::seconds(1));
    ASSERT_EQ(sink->events.size(), 6u);
    // Looks into the sink at the time of the call, so it also works on the events recorded after
    // the clear.
    auto metric = [&](std::size_t i) { return *sink->events[i].get<obs::MetricEvent>(); };
    EXPECT_EQ(metric(0).name, "process.cpu.time");
    EXPECT_DOUBLE_EQ(std::get<double>(metric(0).value), 3.0);  // the whole time on the first tick
    EXPECT_EQ(*obs::attribute_text(metric(1).attributes[0].value), "system");
    EXPECT_EQ(metric(2).name, "process.cpu.utilization");
    // 3 user seconds over 1 elapsed second on 8 processors is 0.375.
    EXPECT_DOUBLE_EQ(std::get<double>(metric(2).value), 3.0 / 8);
    EXPECT_EQ(metric(4).name, "process.memory.usage");
    EXPECT_EQ(metric(4).instrument.type, obs::InstrumentKind::Type::UpDownCounter);
    EXPECT_EQ(std::get<std::int64_t>(metric(4).value), 1000);
    EXPECT_EQ(std::get<std::int64_t>(metric(5).value), 5000);

    // A failed read emits nothing; the next tick covers both seconds.
    sink->events.clear();
    // The CPU read succeeds with a new value while the memory read fails. The collector must not
    // store that value, or the next tick would report 0 instead of 2.
    times = {5.0, 1.0};
    memory_fails = true;
    collector.tick(emitter, start + std::chrono::seconds(2));
    EXPECT_TRUE(sink->events.empty());
    memory_fails = false;
    memory = {400, 5000};
    collector.tick(emitter, start + std::chrono::seconds(3));
    ASSERT_EQ(sink->events.size(), 6u);
    // 5.0 minus the 3.0 of the first tick.
    EXPECT_DOUBLE_EQ(std::get<double>(metric(0).value), 2.0);
    EXPECT_DOUBLE_EQ(std::get<double>(metric(2).value), 2.0 / (2.0 * 8));  // two seconds elapsed
    // 400 - 1000: a drop is reported as a negative change.
    EXPECT_EQ(std::get<std::int64_t>(metric(4).value), -600);
    // An unchanged figure is still emitted, as 0.
    EXPECT_EQ(std::get<std::int64_t>(metric(5).value), 0);
}

}  // namespace
}  // namespace tarvex::metrics_process
