/*
 * Drives `watch_reloads` through the shared reload status and checks the events it emits. The
 * watcher runs on an io_context in a second thread, while the test thread plays reloads with
 * `run_pass` and polls the sink until the expected number of events is there. The sink's mutex
 * covers that overlap. Once the thread has been joined, the events are read without it.
 */
#include "modules/metrics-reload/reload_metrics.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tarvex::metrics_reload {
namespace {

namespace obs = observability;

class RecordingSink : public obs::ObservabilitySink {
  public:
    void emit(obs::ObservabilityEvent event) override {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Dereferencing into the by-value parameter of `emit` copies the event, so the shared one is
    // left as it was.
    void emit_shared(obs::SharedObservabilityEvent event) override { emit(*event); }
    bool wants_traces() const override { return false; }
    bool wants_logs() const override { return true; }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    std::mutex mutex;
    std::vector<obs::ObservabilityEvent> events;
};

// What the generation loop does for one pass.
void run_pass(std::optional<std::string> error) {
    auto next = std::make_shared<core::ReloadStatus>();
    // `exchange` gives back the status of the pass before, which is null on the very first pass.
    // Cancelling its `started` token is the signal that a new reload has begun.
    if (auto previous = core::reload_status().exchange(next))
        previous->started->cancel();
    // The error has to be in place before `finished` is cancelled, because whoever wakes on that
    // token reads the outcome.
    next->set_error(std::move(error));
    next->finished->cancel();
}

TEST(ReloadMetrics, EveryReloadAfterTheFirstGeneration) {
    run_pass(std::nullopt);  // the generation that starts the server
    auto sink = std::make_shared<RecordingSink>();
    obs::SharedObservabilityEmitter emitter = std::make_shared<const obs::ObservabilityEmitter>(
        std::vector<std::shared_ptr<obs::ObservabilitySink>>{sink}, std::nullopt);
    boost::asio::io_context io;
    auto stop = core::CancellationToken::create();
    boost::asio::co_spawn(io, watch_reloads(emitter, stop), boost::asio::detached);
    std::thread thread([&] { io.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The pass made before the watcher started must not be counted, so nothing may have arrived by
    // now.
    EXPECT_EQ(sink->size(), 0u);

    auto wait_for = [&](std::size_t n) {
        // Gives up after 200 waits of 10 ms, about two seconds; a missing event then shows up in
        // the size check below.
        for (int i = 0; i < 200 && sink->size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    run_pass(std::nullopt);
    wait_for(2);
    run_pass("broken");
    wait_for(5);
    stop->cancel();
    thread.join();

    // The good reload gives events 0 and 1 (start line, counter); the failed one gives 2 to 4
    // (start line, failure line, counter).
    ASSERT_EQ(sink->events.size(), 5u);
    auto log = [&](std::size_t i) { return sink->events[i].get<obs::LogEvent>(); };
    auto metric = [&](std::size_t i) { return sink->events[i].get<obs::MetricEvent>(); };
    ASSERT_TRUE(log(0));
    EXPECT_EQ(log(0)->message, "Reloading configuration...");
    EXPECT_EQ(log(0)->target, "tarvex-metrics-reload");
    ASSERT_TRUE(metric(1));
    EXPECT_EQ(metric(1)->name, "tarvex.reloads");
    ASSERT_EQ(metric(1)->attributes.size(), 1u);
    EXPECT_EQ(std::get<bool>(metric(1)->attributes[0].value), true);
    ASSERT_TRUE(log(3));
    EXPECT_EQ(log(3)->level, obs::log_level::Warn);
    EXPECT_EQ(log(3)->message,
              "Can't reload the server, continuing to run with the previous configuration: broken");
    EXPECT_EQ(log(3)->attributes[0].name, "error.message");
    ASSERT_TRUE(metric(4));
    EXPECT_EQ(std::get<bool>(metric(4)->attributes[0].value), false);
    EXPECT_EQ(*obs::attribute_text(metric(4)->attributes[1].value), "broken");
}

}  // namespace
}  // namespace tarvex::metrics_reload
