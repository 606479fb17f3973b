// The three metrics modules, through a sink that records what they emit.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/server_counters.hpp"
#include "modules/metrics-admin/admin_metrics.hpp"

namespace tarvex::metrics_admin {
namespace {

namespace obs = observability;

// Stores events in the order of arrival, so tests can address them by index.
class RecordingSink : public obs::ObservabilitySink {
  public:
    void emit(obs::ObservabilityEvent event) override { events.push_back(std::move(event)); }
    // A shared event is copied, which lets both entry points fill the same vector.
    void emit_shared(obs::SharedObservabilityEvent event) override { events.push_back(*event); }
    bool wants_traces() const override { return false; }
    bool wants_logs() const override { return true; }
    std::vector<obs::ObservabilityEvent> events;
};

// Wires a fresh sink to an emitter of its own. `sink` must stay declared before `emitter`, whose
// initializer uses it.
struct Recorder {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    obs::SharedObservabilityEmitter emitter = std::make_shared<const obs::ObservabilityEmitter>(
        std::vector<std::shared_ptr<obs::ObservabilitySink>>{sink}, std::nullopt);

    // Picks out the log messages in order and passes over other kinds of event.
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (const auto& e : sink->events) {
            if (auto log = e.get<obs::LogEvent>())
                out.push_back(log->message);
        }
        return out;
    }
};

// A tick also runs the drift check, so this test needs that check to log nothing: a log event
// would fail the assertion that each event is a metric.
TEST(AdminMetrics, ThirteenGaugesInOrder) {
    Recorder recorder;
    collect_admin_tick(recorder.emitter);
    std::vector<std::string> names;
    for (const auto& e : recorder.sink->events) {
        auto m = e.get<obs::MetricEvent>();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->instrument.type, obs::InstrumentKind::Type::Gauge);
        names.emplace_back(m->name);
    }
    EXPECT_EQ(
        names,
        (std::vector<std::string>{
            "tarvex.admin.uptime", "tarvex.admin.connections_active", "tarvex.admin.requests_total",
            "tarvex.admin.reloads", "tarvex.admin.observability_events_dropped",
            "tarvex.admin.observability_event_queue_len", "tarvex.admin.reload.successful",
            "tarvex.admin.reload.active_generation", "tarvex.admin.runtime.primary_threads",
            "tarvex.admin.runtime.io_uring_supported",
            "tarvex.admin.runtime.io_uring_runtime_enabled", "tarvex.admin.config_mtime",
            "tarvex.admin.config_drift"}));
    const auto& uptime = *recorder.sink->events[0].get<obs::MetricEvent>();
    // Uptime is a double in seconds, unlike the counts, which are unsigned integers.
    EXPECT_TRUE(std::holds_alternative<double>(uptime.value));
    // Index 6 is `tarvex.admin.reload.successful`, which is 1 while no reload error is recorded.
    EXPECT_EQ(std::get<std::uint64_t>(recorder.sink->events[6].get<obs::MetricEvent>()->value), 1u);
}

TEST(AdminMetrics, DriftStartsAndEndsOnce) {
    namespace fs = std::filesystem;
    const fs::path file = fs::temp_directory_path() / "tarvex_drift_test.conf";
    // The temporary stream closes at the end of this statement, so the write is finished before
    // the modification time is read.
    std::ofstream(file) << "{}\n";
    auto& counters = core::server_counters();
    counters.config_drift_hints_enabled.store(true);
    const auto recorded = *core::modification_time(file);
    // The second path does not exist and must be skipped without disturbing the comparison.
    counters.drift_baseline.set(core::DriftBaseline{{file, "/nonexistent/skipped.conf"}, recorded});
    // The counters are shared by the whole process, so the flag is given a known start value.
    counters.config_drift.store(false);

    Recorder recorder;
    check_config_drift(recorder.emitter);
    EXPECT_TRUE(recorder.logs().empty());
    // Setting the time directly avoids waiting for the file system clock to advance.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    check_config_drift(recorder.emitter);
    // The second check sees the same drift with the flag already set and must add no record.
    check_config_drift(recorder.emitter);
    EXPECT_TRUE(counters.config_drift.load());
    // Taking the five seconds off again brings the file back to the recorded time, which ends the
    // drift.
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(5));
    check_config_drift(recorder.emitter);
    EXPECT_FALSE(counters.config_drift.load());
    EXPECT_EQ(recorder.logs(),
              (std::vector<std::string>{
                  "Configuration drift detected: configuration source has changed but has not "
                  "been reloaded",
                  "Configuration drift resolved: configuration has been reloaded"}));
    // Off: no check at all.
    counters.config_drift_hints_enabled.store(false);
    // This would count as drift if the hints were on, so a flag that stays false shows that the
    // check returned early.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    check_config_drift(recorder.emitter);
    EXPECT_FALSE(counters.config_drift.load());
    fs::remove(file);
    // Clears the shared baseline so that it does not carry over into other tests.
    counters.drift_baseline.set(std::nullopt);
}

}  // namespace
}  // namespace tarvex::metrics_admin
