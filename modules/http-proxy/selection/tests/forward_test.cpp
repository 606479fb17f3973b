/*
 * Drives forward_to_upstream with a scripted runner in place of the network and checks which
 * backends are tried, what the client is answered, and which logs, circuit changes and cookies
 * result. A test fills the Fixture's settings and the runner's steps, then calls run, which
 * forwards one request to its end on an io_context of its own. Health, circuits, balancing and the
 * retry budget live in the Fixture and carry over from one run to the next, while the outcome is
 * new for each run. Several tests depend on this and run twice or more to see what the first
 * request left behind.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/http-proxy/selection/forward.hpp"

namespace tarvex::http_proxy::selection {
namespace {

namespace asio = boost::asio;
namespace obs = observability;
using http_client::UpstreamError;
using namespace std::chrono_literals;

// Keeps the emitted events in order, so that tests can compare whole log sequences.
class Sink final : public obs::ObservabilitySink {
  public:
    void emit(obs::ObservabilityEvent event) override {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Goes through emit with a copy of the shared event, so both ways of emitting take the lock
    // and end up in the same list.
    void emit_shared(obs::SharedObservabilityEvent event) override { emit(*event); }
    bool wants_traces() const override { return false; }
    bool wants_logs() const override { return true; }
    // Gives the level and the short summary of each log event and skips other kinds. It reads
    // without the lock, so call it once the run is over.
    std::vector<std::pair<int, std::string>> logs() {
        std::vector<std::pair<int, std::string>> out;
        for (auto& e : events)
            if (auto* l = e.get<obs::LogEvent>())
                out.emplace_back(l->level, std::string(l->summary.view()));
        return out;
    }
    std::mutex mutex;
    std::vector<obs::ObservabilityEvent> events;
};

// Answers each attempt from a script: a status, or an error of a kind.
class ScriptedRunner final : public AttemptRunner {
  public:
    // A step with a status succeeds and its error fields are ignored: {200} is a plain answer,
    // {std::nullopt} a failed connect through the default kind. The reused flag counts in both
    // cases.
    struct Step {
        std::optional<std::uint16_t> status;
        UpstreamError::Kind error = UpstreamError::Kind::ConnectFailed;
        bool consumes_request = false;
        bool reused = false;
        bool client_body = false;  // the client's body failed
    };
    // Taken from the front, one per attempt. Once the script is used up, further attempts answer
    // 200.
    std::deque<Step> steps;
    std::vector<std::string> urls;
    std::optional<std::string> cookie;
    // Cleared by a step that consumes the request and not set again by the runner, so later
    // attempts with the same runner also find the request spent.
    bool available = true;

    // Refuses the ftp: scheme, which gives tests a URL that fails before an attempt is made.
    std::optional<UpstreamError> check_url(const UpstreamBackend& b) override {
        if (b.url.starts_with("ftp:"))
            return UpstreamError(UpstreamError::Kind::InvalidUpstreamUrl, b.url);
        return std::nullopt;
    }
    asio::awaitable<std::optional<UpstreamError>> attempt(const UpstreamBackend& b,
                                                          ForwardOutcome& outcome) override {
        // Recorded before the step is looked at, so failed attempts count in urls too.
        urls.push_back(b.url);
        // Copied, not referenced, because pop_front destroys the element while the step is still
        // needed.
        Step step = steps.empty() ? Step{200} : steps.front();
        if (!steps.empty())
            steps.pop_front();
        if (step.reused)
            outcome.connection_reused = true;
        if (step.status) {
            // Success is reported in two places: the outcome carries the status, and the empty
            // return value says that there was no error. A 503 is a success in this sense.
            outcome.response_status = step.status;
            outcome.upstream_seconds = 0.001;
            co_return std::nullopt;
        }
        if (step.consumes_request)
            available = false;
        // Comes before the general error, so the step's error kind has no effect when the client's
        // body is the cause.
        if (step.client_body)
            co_return UpstreamError::client_body("scripted failure");
        co_return UpstreamError(step.error, "scripted failure");
    }
    bool request_available() const override { return available; }
    void set_response_cookie(std::string v) override { cookie = std::move(v); }
};

struct Fixture {
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    http::HttpContext context;
    ProxySettings settings;
    SelectionState state;
    LoadBalancerState balancer;
    // Null unless a test sets it, in which case run passes a null pointer as the budget.
    std::shared_ptr<RetryBudget> budget;
    ScriptedRunner runner;

    Fixture() {
        context.emitter = std::make_shared<const obs::ObservabilityEmitter>(
            std::vector<std::shared_ptr<obs::ObservabilitySink>>{sink}, std::nullopt);
        // The request is optional in the context and has to exist before a run; the cookie test
        // also sets a header on it.
        context.request.emplace();
        settings.algorithm = LoadBalancingAlgorithm::RoundRobin;
        settings.retry_interval = 1ms;
    }
    void upstream(std::string url, std::uint32_t weight = 1, std::uint16_t priority = 0) {
        UpstreamDefinition d;
        d.url = std::move(url);
        d.weight = weight;
        d.priority = priority;
        settings.upstreams.push_back(std::move(d));
    }
    // The outcome sits on the heap, so its address, which the coroutine holds, does not change
    // when the pointer is moved into the Run.
    struct Run {
        ForwardResult result;
        std::unique_ptr<ForwardOutcome> outcome;
    };
    // Forwards one request and blocks until it is answered.
    Run run() {
        asio::io_context io;
        // The settings are copied for each run, while state, balancer, budget and runner are
        // passed by address and keep what the run did to them.
        ProxySettings copy = settings;
        auto outcome = std::make_unique<ForwardOutcome>();
        auto future = asio::co_spawn(io,
                                     forward_to_upstream({&context, &copy, &state, &balancer,
                                                          budget.get(), &runner, outcome.get()}),
                                     asio::use_future);
        // Returns when the coroutine has finished, so the future below is ready. Its get also
        // throws again whatever the coroutine threw.
        io.run();
        return Run{future.get(), std::move(outcome)};
    }
};

TEST(Forward, SameUpstreamRetryThenFinalError) {
    Fixture f;
    f.upstream("http://127.0.0.1:1");
    // Long enough to be measured; the Fixture's 1ms would be lost in the noise.
    f.settings.retry_interval = 200ms;
    f.runner.steps = {{std::nullopt, UpstreamError::Kind::ConnectFailed},
                      {std::nullopt, UpstreamError::Kind::Timeout}};
    const auto start = std::chrono::steady_clock::now();
    auto r = f.run();
    const auto took = std::chrono::steady_clock::now() - start;
    // Only a lower bound is checked, since a busy machine may take longer.
    EXPECT_GE(took, 200ms);
    auto* failure = std::get_if<FailureStatus>(&r.result);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status, 504);  // the second error's kind decides
    ASSERT_TRUE(r.outcome);
    EXPECT_EQ(r.outcome->retry_count, 1u);
    EXPECT_EQ(r.outcome->same_upstream_retry_count, 1u);
    // The retry is logged at level 1 and the final failure at level 0.
    EXPECT_EQ(f.sink->logs(),
              (std::vector<std::pair<int, std::string>>{
                  {1, "Reverse proxy: retrying same upstream"}, {0, "Reverse proxy: timeout"}}));
    // The log's message holds the details that its summary leaves out. In (1/1) the first of one
    // allowed retry is counted, which is why the second failure ends the request.
    std::string warn;
    for (auto& e : f.sink->events)
        if (auto* l = e.get<obs::LogEvent>(); l && l->level == 1)
            warn = l->message;
    EXPECT_EQ(warn,
              "Reverse proxy: backend failed, retrying same upstream (1/1) \u2014 upstream: "
              "http://127.0.0.1:1: Connect failed: scripted failure");
}

TEST(Forward, AnotherBackendWithoutPauseAndNoRetryOfAConsumedRequest) {
    Fixture f;
    f.upstream("http://127.0.0.1:1");
    f.upstream("http://127.0.0.1:2");
    // With no retry on the same upstream, the first failure moves straight on to the other
    // backend, and that move counts as a retry too.
    f.settings.max_retries_per_upstream = 0;
    f.runner.steps = {{std::nullopt}, {200}};
    auto r = f.run();
    ASSERT_TRUE(std::holds_alternative<ResponseReady>(r.result));
    EXPECT_EQ(f.runner.urls,
              (std::vector<std::string>{"http://127.0.0.1:1", "http://127.0.0.1:2"}));
    EXPECT_EQ(r.outcome->retry_count, 1u);
    EXPECT_EQ(r.outcome->selected_backends.size(), 2u);

    Fixture g;
    g.upstream("http://127.0.0.1:1");
    g.upstream("http://127.0.0.1:2");
    // The third field marks the request as consumed. A second backend is there to take over, but
    // the request can't be sent again, so one URL is tried and nothing is retried.
    g.runner.steps = {{std::nullopt, UpstreamError::Kind::SendRequestFailed, true}};
    auto r2 = g.run();
    ASSERT_TRUE(std::holds_alternative<FailureStatus>(r2.result));
    EXPECT_EQ(g.runner.urls.size(), 1u);
    EXPECT_EQ(r2.outcome->retry_count, 0u);
}

TEST(Forward, NoBackendsAllUnhealthyAndInvalidUrl) {
    Fixture f;
    f.upstream("http://127.0.0.1:1");
    // The entry is reached through a backend built here from the definition, not the object that
    // the run will use, so health has to be kept by what a backend is and not by its address.
    f.state.health.entry(*make_backend(backend_from_definition(f.settings.upstreams[0])))
        ->healthy.store(false);
    auto r = f.run();
    // 503 means that backends exist but none is healthy; the next case has no backends at all and
    // gives 502.
    EXPECT_EQ(std::get<FailureStatus>(r.result).status, 503);
    EXPECT_TRUE(f.runner.urls.empty());
    EXPECT_EQ(f.sink->logs().back().second, "Reverse proxy: all upstream backends are unhealthy");

    Fixture none;
    none.upstream("ftp-like-but-not-local://x");  // strict DNS that does not parse: no backends
    auto r2 = none.run();
    EXPECT_EQ(std::get<FailureStatus>(r2.result).status, 502);
    ASSERT_TRUE(r2.outcome);
    EXPECT_EQ(none.sink->logs().back().second,
              "Reverse proxy: no healthy upstream backends available");

    Fixture bad;
    UpstreamDefinition d;
    d.url = "ftp://127.0.0.1";
    d.logical_dns = true;
    bad.settings.upstreams.push_back(d);
    auto r3 = bad.run();
    // A refused URL has a result type of its own instead of a FailureStatus, and it leaves no log,
    // so the caller has to handle it separately.
    EXPECT_TRUE(std::holds_alternative<InvalidUpstreamUrl>(r3.result));
    EXPECT_TRUE(bad.runner.urls.empty());  // refused before any attempt
    EXPECT_TRUE(bad.sink->logs().empty());
}

TEST(Forward, PriorityGroupsAndCircuitFeedback) {
    Fixture f;
    // The lower number is preferred: the backend with priority 5 is chosen first although it was
    // added second.
    f.upstream("http://127.0.0.1:10", 1, 10);
    f.upstream("http://127.0.0.1:5", 1, 5);
    f.settings.circuit_breaker.record_5xx = true;
    f.settings.circuit_breaker.max_fails = 1;
    // With record_5xx and max_fails at 1, this single 503 is enough to open the circuit. The
    // second run finds the script empty and gets 200.
    f.runner.steps = {{503}};
    auto r = f.run();
    ASSERT_TRUE(std::holds_alternative<ResponseReady>(r.result));  // a 503 is passed on
    EXPECT_EQ(f.runner.urls.back(), "http://127.0.0.1:5");
    ASSERT_EQ(r.outcome->circuit_changes.size(), 1u);
    EXPECT_EQ(r.outcome->circuit_changes[0].state, 1);  // opened by the 5xx
    // The priority-5 backend is open now: the priority-10 group takes over.
    auto r2 = f.run();
    ASSERT_TRUE(std::holds_alternative<ResponseReady>(r2.result));
    EXPECT_EQ(f.runner.urls.back(), "http://127.0.0.1:10");
    EXPECT_EQ(r2.outcome->circuit_open_backends.size(), 1u);
}

TEST(Forward, RetryBudgetExhaustedAnswersWithRetryAfter) {
    Fixture f;
    f.upstream("http://127.0.0.1:1");
    RetryBudgetSettings s;
    // One token and no refill: the first run spends the token on its retry and ends with the
    // ordinary 502, and the second run finds none left for a retry.
    s.max_tokens = 1;
    s.refill_rate = 0;
    f.budget = std::make_shared<RetryBudget>(s);
    // Four failures are more than the three attempts expected, so an attempt too many would fail
    // as well instead of getting the default 200.
    f.runner.steps = {{std::nullopt}, {std::nullopt}, {std::nullopt}, {std::nullopt}};
    auto first = f.run();
    EXPECT_EQ(std::get<FailureStatus>(first.result).status, 502);  // the one token was used
    auto second = f.run();
    auto& failure = std::get<FailureStatus>(second.result);
    EXPECT_EQ(failure.status, 503);
    EXPECT_EQ(failure.retry_after, "5");
    EXPECT_TRUE(second.outcome->retry_budget_exhausted);
    EXPECT_EQ(f.sink->logs().back().second, "Reverse proxy: retry budget exhausted");
}

TEST(Forward, FreshReuseSendFailureIsNotACircuitFailure) {
    Fixture f;
    f.upstream("http://127.0.0.1:1");
    f.settings.circuit_breaker.max_fails = 1;
    // The send fails on a reused connection. A server may have closed such a connection while it
    // was idle, so the failure says nothing about the backend's health; the request is retried and
    // gets 200.
    f.runner.steps = {{std::nullopt, UpstreamError::Kind::SendRequestFailed, false, true}, {200}};
    auto r = f.run();
    ASSERT_TRUE(std::holds_alternative<ResponseReady>(r.result));
    auto b = make_backend(backend_from_definition(f.settings.upstreams[0]));
    auto entry = f.state.circuits.circuits.find(b->identity);
    ASSERT_TRUE(entry);  // created by the selection
    // With max_fails at 1, a single counted failure would have moved this state from 0 (closed) to
    // 1 (open).
    EXPECT_EQ(entry->state.load(), 0);
}

// A request whose own body failed is the client's fault: answered 400 at once, with no retry on
// either backend and no circuit failure, however often it happens.
TEST(Forward, ClientBodyFailureSparesTheBackend) {
    Fixture f;
    f.upstream("http://127.0.0.1:1");
    f.upstream("http://127.0.0.1:2");
    f.settings.circuit_breaker.max_fails = 1;
    for (int i = 0; i < 3; ++i) {
        // Cleared in each round, so the count below covers this request alone.
        f.runner.urls.clear();
        // The request is not marked as consumed, so it is the client body error itself that rules
        // out a retry on the second backend.
        f.runner.steps = {
            {std::nullopt, UpstreamError::Kind::SendRequestFailed, false, false, true}};
        auto r = f.run();
        auto* failure = std::get_if<FailureStatus>(&r.result);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->status, 400);
        EXPECT_EQ(f.runner.urls.size(), 1u);
        EXPECT_EQ(r.outcome->retry_count, 0u);
        for (const auto& change : r.outcome->circuit_changes)
            EXPECT_EQ(change.state, 0);  // closed
    }
    for (const auto& d : f.settings.upstreams) {
        auto entry =
            f.state.circuits.circuits.find(make_backend(backend_from_definition(d))->identity);
        // A circuit without an entry has recorded nothing and counts as closed.
        EXPECT_TRUE(!entry || entry->state.load() == 0);
    }
    // Logged at level 1, below the level 0 of a backend timeout, since no backend is at fault.
    EXPECT_EQ(f.sink->logs().back(),
              (std::pair<int, std::string>{1, "Reverse proxy: client request failed"}));
}

TEST(Forward, CookieAffinityKeepsItsBackend) {
    Fixture f;
    for (int i = 0; i < 4; ++i)
        f.upstream("http://127.0.0.1:" + std::to_string(20 + i));
    f.settings.affinity = CookieAffinity{};
    f.run();
    ASSERT_TRUE(f.runner.cookie);
    const std::string cookie = *f.runner.cookie;
    // The name and the equals sign take 14 characters, so the value is the 16 that follow.
    EXPECT_EQ(cookie.substr(0, 14), "tarvex_sticky=");
    const std::string value = cookie.substr(14, 16);
    // Sends the value back as a browser would.
    f.context.request->headers.set("cookie", "tarvex_sticky=" + value);
    std::set<std::string> seen;
    // Round robin would go through all four backends in ten requests, so a single URL in the set
    // shows that the cookie overrides it.
    for (int i = 0; i < 10; ++i) {
        f.run();
        seen.insert(f.runner.urls.back());
    }
    EXPECT_EQ(seen.size(), 1u);
}

// Blocks whose upstreams are fixed backends share a list per thread; a new configuration (here
// made at the same addresses as the last one) must still send to its own backends, in its own
// order and weights.
TEST(Forward, FixedBackendsFollowTheConfiguration) {
    Fixture f;
    auto configure = [&](std::vector<std::pair<std::string, std::uint32_t>> ups) {
        // Cleared and refilled in the same Fixture, so a list remembered by address alone could
        // pass for the new one.
        f.settings.upstreams.clear();
        for (auto& [url, weight] : ups) {
            f.upstream(url, weight);
            f.settings.upstreams.back().fixed_backend = static_backend(f.settings.upstreams.back());
        }
    };
    // Sends n requests and lists the backend that answered each; the runner's script is empty, so
    // the last URL is the one that got 200.
    auto picks = [&](int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            f.run();
            out.push_back(f.runner.urls.back());
        }
        return out;
    };
    configure({{"http://127.0.0.1:30", 1}, {"http://127.0.0.1:31", 1}});
    EXPECT_EQ(picks(2), (std::vector<std::string>{"http://127.0.0.1:30", "http://127.0.0.1:31"}));
    configure({{"http://127.0.0.1:32", 1}});
    EXPECT_EQ(picks(2), (std::vector<std::string>{"http://127.0.0.1:32", "http://127.0.0.1:32"}));
    configure({{"http://127.0.0.1:31", 2}, {"http://127.0.0.1:30", 1}});
    // Weights 2 and 1 give port 31 two of three picks, with port 30 between them rather than after
    // both. The order starts afresh with the new configuration.
    EXPECT_EQ(picks(3), (std::vector<std::string>{"http://127.0.0.1:31", "http://127.0.0.1:30",
                                                  "http://127.0.0.1:31"}));
}

// Backends named by requests are forgotten once idle, or beyond the cap; a backend of the
// configuration and one a request still holds keep their entries.
TEST(Forward, TransientBackendsAreForgottenWhenIdle) {
    Fixture f;
    f.settings.algorithm = LoadBalancingAlgorithm::P2cEwma;
    // Replaces the configuration with a single upstream, so the request can go nowhere else, and
    // returns the backend that took it. Dropping the result leaves the backend without a holder in
    // the test.
    auto send_to = [&](const std::string& url, bool from_request) {
        f.settings.upstreams.clear();
        f.upstream(url);
        f.settings.upstreams.back().from_request = from_request;
        if (!from_request)
            f.settings.upstreams.back().fixed_backend = static_backend(f.settings.upstreams.back());
        auto run = f.run();
        EXPECT_TRUE(std::holds_alternative<ResponseReady>(run.result)) << url;
        return run.outcome->last_backend;
    };
    const SharedBackend fixed = send_to("http://127.0.0.1:40", false);
    // One that a request still holds, and more than this thread remembers of the backends it
    // made lately (those stay until it forgets them).
    const SharedBackend held = send_to("http://127.0.0.1:41/held", true);
    // Stands for a request still under way: it counts one active connection on the backend until
    // it is reset.
    ConnectionGuard in_flight = f.state.tracker.take(held);
    constexpr int made = 200;
    for (int n = 0; n < made; ++n)
        send_to("http://127.0.0.1:41/" + std::to_string(n), true);
    // The 200 made in the loop and the held one. The fixed backend is not transient, but it does
    // have entries in the tracker and the latency table, hence made + 2 there.
    EXPECT_EQ(f.state.transient.size(), made + 1u);
    EXPECT_GE(f.state.tracker.size(), made + 2u);
    EXPECT_GE(f.state.latency.size(), made + 2u);

    // Beyond the cap, the least recently used go first, even before they are idle long enough.
    f.state.forget_transient(Clock::now(), transient_backend_idle, made / 2);
    // The clock has not been moved on, so it is the cap of 100 and not idleness that removes
    // entries here.
    EXPECT_LE(f.state.transient.size(), made / 2u);
    EXPECT_GT(f.state.transient.size(), 0u);

    // Moves the clock one second past the idle limit instead of waiting. The sizes are checked as
    // bounds because the thread may still hold some of the recent backends.
    f.state.forget_transient(Clock::now() + transient_backend_idle + 1s, transient_backend_idle,
                             transient_backend_cap);
    EXPECT_LT(f.state.transient.size(), 100u);
    EXPECT_LT(f.state.tracker.size(), 100u);
    EXPECT_LT(f.state.latency.size(), 100u);
    // The fixed backend keeps its state for good, the held one while it is held.
    EXPECT_TRUE(f.state.latency.average(*fixed).has_value());
    EXPECT_TRUE(f.state.latency.average(*held).has_value());
    EXPECT_EQ(f.state.tracker.active(*held), 1u);
    in_flight.reset();
    // A backend forgotten and asked for again starts afresh.
    send_to("http://127.0.0.1:41/0", true);
    // send_to gives the first sample and this run the second, as the settings still name the same
    // URL. Had the earlier entry survived, there would be three.
    EXPECT_EQ(f.state.latency.samples(*f.run().outcome->last_backend), 2u);
}

}  // namespace
}  // namespace tarvex::http_proxy::selection
