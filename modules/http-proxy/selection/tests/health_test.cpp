/*
 * Feeds made-up probe results to record_probe_results and checks when a backend turns unhealthy or
 * recovers, and which logs and metrics that gives. The Fixture holds one backend, its settings and
 * the health map, and the counts in the map carry over from feed to feed, so the order of the
 * feeds matters. Further tests cover status rules, probe URLs and descriptions. The last one
 * starts real check tasks on a thread pool and aborts them again and again while they wait.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "modules/http-proxy/selection/dns_resolution.hpp"
#include "modules/http-proxy/selection/health_checks.hpp"

namespace tarvex::http_proxy::selection {
namespace {

namespace obs = observability;
using namespace std::chrono_literals;

class Sink final : public obs::ObservabilitySink {
  public:
    void emit(obs::ObservabilityEvent event) override {
        // In the last test the events come from the pool's threads.
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    void emit_shared(obs::SharedObservabilityEvent event) override { emit(*event); }
    bool wants_traces() const override { return false; }
    bool wants_logs() const override { return true; }
    // Does not lock by itself: the last test calls it with the mutex held, and locking a
    // std::mutex twice on one thread is not allowed.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (auto& e : events)
            if (auto* l = e.get<obs::LogEvent>())
                out.push_back(l->message);
        return out;
    }
    std::vector<std::string> metric_names() {
        std::vector<std::string> out;
        for (auto& e : events)
            if (auto* m = e.get<obs::MetricEvent>())
                out.emplace_back(m->name);
        return out;
    }
    std::mutex mutex;
    std::vector<obs::ObservabilityEvent> events;
};

struct Fixture {
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    // Members are initialized in the order of declaration, so sink has to stay above the emitter
    // that takes it.
    obs::SharedObservabilityEmitter emitter = std::make_shared<const obs::ObservabilityEmitter>(
        std::vector<std::shared_ptr<obs::ObservabilitySink>>{sink}, std::nullopt);
    HealthMap health;
    ActiveCheckSettings settings;
    SharedBackend backend = [] {
        UpstreamBackend b;
        b.url = "http://127.0.0.1:81";
        return make_backend(b);
    }();

    // A probe that got an answer: a status, no body, no error and 1ms of duration. Tests change
    // single fields of the result before feeding it.
    ProbeResult ok(std::uint16_t status = 200) {
        return {backend, status, std::nullopt, std::nullopt, 1ms};
    }
    // A probe that got no answer has a text in place of the status.
    ProbeResult error(std::string text) { return {backend, std::nullopt, std::nullopt, text, 1ms}; }
    // Records a group of one, so each call counts as one round of checks.
    void feed(ProbeResult r) {
        record_probe_results(backend, settings, {r}, health, emitter, false);
    }
    bool healthy() { return health.is_healthy(*backend); }
};

TEST(Health, ThresholdsAndConsecutiveFailures) {
    Fixture f;  // 2 fails, 2 passes
    f.feed(f.error("Request timeout"));
    EXPECT_TRUE(f.healthy());
    EXPECT_EQ(f.health.find(*f.backend)->consecutive_failures.load(), 1u);
    // A pass in between ends the run: failure, success, failure stays healthy.
    f.feed(f.ok());
    f.feed(f.error("Request timeout"));
    EXPECT_TRUE(f.healthy());
    f.feed(f.error("Request timeout"));
    EXPECT_FALSE(f.healthy());
    // The text of the failure that tipped the balance is kept with the entry.
    EXPECT_EQ(f.health.find(*f.backend)->last_error, "Request timeout");
    // Unhealthy: success, failure, success, success recovers.
    f.feed(f.ok());
    // Ends the run of successes at one, so the next success counts as the first again and two in a
    // row are needed to recover.
    f.feed(f.error("Request error: refused"));
    f.feed(f.ok());
    EXPECT_FALSE(f.healthy());
    f.feed(f.ok());
    EXPECT_TRUE(f.healthy());
    EXPECT_EQ(f.health.find(*f.backend)->consecutive_failures.load(), 0u);
    // Eight results give two messages: a log is written when the state changes, not for each
    // failed probe.
    EXPECT_EQ(f.sink->messages(),
              (std::vector<std::string>{
                  "Upstream http://127.0.0.1:81 marked unhealthy: Request timeout (2/2)",
                  "Upstream http://127.0.0.1:81 recovered after 2 consecutive successes"}));
}

TEST(Health, StatusRulesBodyAndTime) {
    struct Case {
        const char* rule;
        std::uint16_t status;
        bool ok;
    };
    // Ranges include both ends, a list matches if one of its items does, and a rule may name a
    // status that is normally an error, such as 500.
    const Case cases[] = {{"2xx", 302, false},     {"2xx,3xx", 302, true}, {"200-204", 204, true},
                          {"200-204", 205, false}, {"200,404", 404, true}, {"500", 500, true}};
    for (const Case& c : cases) {
        auto rule = parse_expect_status(c.rule);
        ASSERT_TRUE(rule) << c.rule;
        EXPECT_EQ(status_matches(*rule, c.status), c.ok) << c.rule << " " << c.status;
    }
    Fixture f;
    // With a threshold of one, a single probe decides, which keeps the cases below independent of
    // counting.
    f.settings.consecutive_fails = 1;
    f.settings.expect_status = *parse_expect_status("2xx");
    f.feed(f.ok(302));
    EXPECT_EQ(f.sink->messages().back(),
              "Upstream http://127.0.0.1:81 marked unhealthy: Status 302 (expected 2xx) (1/1)");

    Fixture body;
    body.settings.consecutive_fails = 1;
    body.settings.body_match = "alive";
    auto r = body.ok();
    r.body = "all is alive here";
    body.feed(r);
    EXPECT_TRUE(body.healthy());
    r.body = "dead";
    body.feed(r);
    EXPECT_FALSE(body.healthy());
    // A wrong body is reported with the status rule, so the message reads Status 200 although 200
    // is an accepted status.
    EXPECT_EQ(body.sink->messages().back(),
              "Upstream http://127.0.0.1:81 marked unhealthy: Status 200 (expected 2xx/3xx) (1/1)");
    // HEAD does not read the body: the match does not apply.
    Fixture head;
    head.settings.consecutive_fails = 1;
    head.settings.body_match = "alive";
    head.settings.method = "HEAD";
    // The result carries no body at all, and the backend still passes.
    head.feed(head.ok());
    EXPECT_TRUE(head.healthy());

    Fixture slow;
    slow.settings.consecutive_fails = 1;
    slow.settings.response_time_threshold = 1ms;
    slow.feed(slow.ok());  // exactly the threshold
    EXPECT_TRUE(slow.healthy());
    auto late = slow.ok();
    // The limit itself still passes; one nanosecond more fails, although the status is fine.
    late.duration = 1ms + 1ns;
    slow.feed(late);
    EXPECT_FALSE(slow.healthy());
}

TEST(Health, GroupMetrics) {
    Fixture f;
    std::vector<ProbeResult> group{f.ok(), f.ok(), f.error("Request timeout")};
    record_probe_results(f.backend, f.settings, group, f.health, f.emitter, false);
    // Two of the three probes passed, so the group counts as a partial success and gives no
    // failure metric.
    EXPECT_EQ(f.sink->metric_names(),
              (std::vector<std::string>{"tarvex.proxy.health.duration",
                                        "tarvex.proxy.health.partial_success"}));
    Fixture g;
    // One failure is below the default of two, yet backends.unhealthy is emitted, so that metric
    // does not show that the backend was marked unhealthy.
    record_probe_results(g.backend, g.settings, {g.error("x")}, g.health, g.emitter, false);
    EXPECT_EQ(
        g.sink->metric_names(),
        (std::vector<std::string>{"tarvex.proxy.health.duration", "tarvex.proxy.health.failure",
                                  "tarvex.proxy.backends.unhealthy"}));
}

TEST(Health, ProbeUrlsAndDescriptions) {
    UpstreamBackend b;
    b.url = "http://h:1//";
    // Both trailing slashes go before the path is added, so no double slash is left. Below, a base
    // path such as /app is kept, and so is the query.
    EXPECT_EQ(probe_url(b, "/health"), "http://h:1/health");
    b.url = "http://h:1/app/";
    EXPECT_EQ(probe_url(b, "/health?x=1"), "http://h:1/app/health?x=1");
    UpstreamDefinition d;
    d.url = "http://app.internal:80";
    // A host name makes the upstream StrictDns, an IP address makes it Static.
    EXPECT_EQ(health_check_description(d), "StrictDns(http://app.internal:80)");
    d.url = "http://127.0.0.1:80";
    EXPECT_EQ(health_check_description(d), "Static(http://127.0.0.1:80)");
    d.unix_path = "/run/app.sock";
    EXPECT_EQ(health_check_description(d), "StaticUnix(/run/app.sock => http://127.0.0.1:80)");
    // The unix path is still set from above, so this also shows that an SRV name takes precedence
    // over it.
    d.srv_name = "_http._tcp.x";
    EXPECT_EQ(health_check_description(d), "SRV(_http._tcp.x)");
}

// Every load of the proxy module aborts the running tasks from the loading thread while they wait
// on the background runtime's threads. A task woken by the abort still clears its hold on the
// abort signal as it unwinds, so the signal must outlive it (a sanitizer build reports the use
// after free otherwise).
TEST(Health, TasksAbortedWhileTheyWaitUnwindSafely) {
    Fixture f;
    boost::asio::thread_pool pool(4);
    // Gives the checks their executor, so it comes before the first ensure_health_checks.
    set_selection_background(pool.get_executor(), f.emitter);
    UpstreamDefinition d;
    d.url = "http://127.0.0.1:1";
    d.active_check.enabled = true;
    d.active_check.interval = 5ms;
    d.active_check.timeout = 50ms;
    ProxySettings settings;
    settings.upstreams = {d};
    int identity = 0;
    settings.configuration_identity = &identity;
    for (int round = 0; round < 20; ++round) {
        ensure_health_checks(settings, f.emitter);
        // Sleeps 2 to 6ms in turn, around the 5ms interval, so that the aborts catch the tasks at
        // different points.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 5));
        abort_health_checks();
    }
    // Lets the aborted tasks unwind on the pool before it is stopped, since stopping it would
    // leave their remaining work undone.
    std::this_thread::sleep_for(100ms);
    pool.stop();
    pool.join();
    std::lock_guard lock(f.sink->mutex);
    const auto messages = f.sink->messages();
    // One message for each of the 20 rounds: after an abort the check is started again, even
    // though the configuration's identity has stayed the same.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.starts_with("Initializing health check for upstream");
                            }),
              20);
}

}  // namespace
}  // namespace tarvex::http_proxy::selection
