#include "modules/observability-otlp/transport/client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/observability-otlp/transport/otlp_messages.hpp"

namespace tarvex::otlp::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    io.restart();
    return future.get();
}

ExportFailure retryable(std::optional<nanoseconds> after = std::nullopt) {
    return ExportFailure{"code: 'The service is currently unavailable'", true, after};
}

// A scripted sequence of attempt outcomes, and the waits the client asked for.
struct Script {
    std::vector<ExportOutcome> outcomes;
    std::size_t attempts = 0;
    std::vector<nanoseconds> waits;

    ExportAttempt attempt() {
        return [this]() -> asio::awaitable<ExportOutcome> {
            const std::size_t i = std::min(attempts, outcomes.size() - 1);
            ++attempts;
            co_return outcomes[i];
        };
    }
    RetryPolicy policy(std::uint64_t clock = 123456789) {
        RetryPolicy p;
        p.clock = [clock]() { return std::optional<std::uint64_t>(clock); };
        p.sleep = [this](nanoseconds wait) -> asio::awaitable<void> {
            waits.push_back(wait);
            co_return;
        };
        return p;
    }
};

TEST(JitteredBackoff, StaysWithinHalfToOneAndAHalfAndTheCap) {
    // Many clock readings: every factor lies in [0.5, 1.5) and the cap holds.
    for (std::uint64_t t = 0; t < 20000; t += 7) {
        JitterClock clock = [t]() { return std::optional<std::uint64_t>(t * 1000003); };
        const nanoseconds one = jittered_backoff(1s, 5s, clock);
        EXPECT_GE(one, 500ms);
        EXPECT_LT(one, 1500ms);
        const nanoseconds two = jittered_backoff(2s, 5s, clock);
        EXPECT_GE(two, 1s);
        EXPECT_LT(two, 3s);
        EXPECT_LE(jittered_backoff(5s, 5s, clock), 5s);
    }
    EXPECT_EQ(jittered_backoff(0s, 5s, system_clock_nanoseconds), 0ns);
}

TEST(JitteredBackoff, FollowsTheXorshiftOfClockAndBackoff) {
    // Worked by hand: t = 0, n = 1e9.
    const std::uint64_t n = 1'000'000'000;
    std::uint64_t x = 0 ^ ((n << 17) | (n >> 47));
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const double factor = static_cast<double>(x % 1000) / 1000.0 + 0.5;
    const auto expected = static_cast<std::int64_t>(static_cast<double>(n) * factor);
    JitterClock zero = []() { return std::optional<std::uint64_t>(0); };
    EXPECT_EQ(jittered_backoff(1s, 5s, zero).count(), expected);
    // A clock before 1970 uses the back-off itself.
    JitterClock before = []() { return std::optional<std::uint64_t>(); };
    JitterClock same = [n]() { return std::optional<std::uint64_t>(n); };
    EXPECT_EQ(jittered_backoff(1s, 5s, before), jittered_backoff(1s, 5s, same));
}

TEST(ExportWithRetry, DecisionsByOutcome) {
    struct Case {
        const char* name;
        std::vector<ExportOutcome> outcomes;
        std::size_t attempts;
        std::size_t waits;
    };
    const std::vector<Case> cases = {
        {"success at once", {ExportSuccess{}}, 1, 0},
        {"partial success is never retried", {ExportPartialSuccess{5, "bad"}}, 1, 0},
        {"not retryable", {ExportFailure{"invalid", false, std::nullopt}}, 1, 0},
        {"three attempts at most", {retryable()}, 3, 2},
        {"success on the second", {retryable(), ExportSuccess{}}, 2, 1},
        {"failure then a permanent one", {retryable(), ExportFailure{"x", false, {}}}, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Script script{c.outcomes};
        const ExportAttempt attempt = script.attempt();
        const RetryPolicy policy = script.policy();
        auto outcome = run(io, export_with_retry(attempt, policy));
        EXPECT_EQ(script.attempts, c.attempts);
        EXPECT_EQ(script.waits.size(), c.waits);
        EXPECT_EQ(outcome, c.outcomes[std::min(c.attempts, c.outcomes.size()) - 1]);
    }
}

TEST(ExportWithRetry, BackoffWaitsDoubleAndSuggestedDelaysReplaceThem) {
    asio::io_context io;
    {
        Script script{{retryable()}};
        const ExportAttempt attempt = script.attempt();
        const RetryPolicy policy = script.policy(42);
        auto outcome = run(io, export_with_retry(attempt, policy));
        ASSERT_EQ(script.waits.size(), 2u);
        EXPECT_EQ(script.waits[0], jittered_backoff(1s, 5s, policy.clock));
        EXPECT_EQ(script.waits[1], jittered_backoff(2s, 5s, policy.clock));
        EXPECT_EQ(std::get<ExportFailure>(outcome), retryable());
    }
    struct Delay {
        nanoseconds suggested;
        nanoseconds waited;
    };
    for (const Delay& d : {Delay{2s, 2s}, Delay{0s, 0s}, Delay{90s, 60s}, Delay{2500ms, 2500ms}}) {
        Script script{{retryable(d.suggested), ExportSuccess{}}};
        const ExportAttempt attempt = script.attempt();
        const RetryPolicy policy = script.policy();
        run(io, export_with_retry(attempt, policy));
        ASSERT_EQ(script.waits.size(), 1u);
        EXPECT_EQ(script.waits[0], d.waited);
    }
    // The back-off doubles after a suggested wait too.
    Script script{{retryable(1s), retryable()}};
    const ExportAttempt attempt = script.attempt();
    const RetryPolicy policy = script.policy(7);
    run(io, export_with_retry(attempt, policy));
    ASSERT_EQ(script.waits.size(), 2u);
    EXPECT_EQ(script.waits[1], jittered_backoff(2s, 5s, policy.clock));
}

TEST(ExportWithRetry, SuggestedDelayPastTheDeadlineEndsTheExportAtOnce) {
    asio::io_context io;
    Script script{{retryable(20s), ExportSuccess{}}};
    const ExportAttempt attempt = script.attempt();
    const RetryPolicy policy = script.policy();
    auto outcome =
        run(io, export_with_retry(attempt, policy, std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(script.attempts, 1u);
    EXPECT_TRUE(script.waits.empty());
    EXPECT_EQ(std::get<ExportFailure>(outcome).retry_after, nanoseconds(20s));

    // Within the deadline the wait happens.
    Script within{{retryable(2s), ExportSuccess{}}};
    const ExportAttempt again = within.attempt();
    const RetryPolicy policy2 = within.policy();
    auto ok = run(io, export_with_retry(again, policy2, std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(within.attempts, 2u);
    EXPECT_TRUE(std::holds_alternative<ExportSuccess>(ok));
}

TEST(ExportWithRetry, CancellingDuringTheWaitSendsNothingMore) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    Script script{{retryable(), ExportSuccess{}}};
    const ExportAttempt attempt = script.attempt();
    RetryPolicy policy = script.policy();
    policy.sleep = nullptr;  // the real timer: the first wait is at least 0.5 s
    auto task = [&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(50ms);
        auto exported = export_with_retry(attempt, policy);
        auto expiry = timer.async_wait(asio::use_awaitable);
        auto race = std::move(exported) || std::move(expiry);
        auto raced = co_await std::move(race);
        co_return raced.index() == 1;
    };
    EXPECT_TRUE(run(io, task()));
    EXPECT_EQ(script.attempts, 1u);
}

TEST(ExportOutcome, KeepsItsAlternativesWhenRacedAgainstATimer) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    for (ExportOutcome given :
         {ExportOutcome{ExportSuccess{}}, ExportOutcome{ExportPartialSuccess{2, "two"}},
          ExportOutcome{ExportFailure{"down", true, std::nullopt}}}) {
        auto task = [given]() -> asio::awaitable<ExportOutcome> {
            auto answer = [given]() -> asio::awaitable<ExportOutcome> { co_return given; };
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(10s);
            auto answered = answer();
            auto expiry = timer.async_wait(asio::use_awaitable);
            auto race = std::move(answered) || std::move(expiry);
            auto raced = co_await std::move(race);
            EXPECT_EQ(raced.index(), 0u);
            co_return std::get<0>(std::move(raced));
        };
        EXPECT_EQ(run(io, task()), given);
    }
}

TEST(RunUntil, KeepsAnOutcomeBeforeTheDeadlineCancelsAtItAndFailsOnAnException) {
    const ExportFailure expired{"OTLP export timed out", true, std::nullopt};
    struct Case {
        const char* name;
        std::chrono::milliseconds deadline;
        // The operation; `cancelled` is set when it sees the cancellation.
        std::function<asio::awaitable<ExportOutcome>(bool& cancelled)> operation;
        ExportOutcome want;
        bool want_cancelled;
    };
    const auto answer = [](ExportOutcome given) {
        return [given](bool&) -> asio::awaitable<ExportOutcome> { co_return given; };
    };
    const std::vector<Case> cases = {
        {"success", 10s, answer(ExportSuccess{}), ExportSuccess{}, false},
        {"partial success", 10s, answer(ExportPartialSuccess{2, "two"}),
         ExportPartialSuccess{2, "two"}, false},
        {"failure", 10s, answer(ExportFailure{"down", true, std::nullopt}),
         ExportFailure{"down", true, std::nullopt}, false},
        {"an answer after a wait of its own", 10s,
         [](bool&) -> asio::awaitable<ExportOutcome> {
             asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
             co_await t.async_wait(asio::use_awaitable);
             co_return ExportPartialSuccess{1, "late"};
         },
         ExportPartialSuccess{1, "late"}, false},
        {"no answer before the deadline", 20ms,
         [](bool& cancelled) -> asio::awaitable<ExportOutcome> {
             asio::steady_timer t(co_await asio::this_coro::executor, 1h);
             auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
             cancelled = ec == asio::error::operation_aborted;
             co_return ExportSuccess{};
         },
         expired, true},
        {"an exception", 10s,
         [](bool&) -> asio::awaitable<ExportOutcome> {
             asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
             co_await t.async_wait(asio::use_awaitable);
             throw std::runtime_error("no memory for the request");
         },
         ExportFailure{"OTLP export failed: no memory for the request", false, std::nullopt},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        bool cancelled = false;
        const auto begun = std::chrono::steady_clock::now();
        auto outcome = run(io, run_until(c.operation(cancelled), begun + c.deadline, expired));
        EXPECT_EQ(outcome, c.want);
        EXPECT_EQ(cancelled, c.want_cancelled);
        // Nothing waits for the deadline's timer once the operation is over: the loop runs out
        // of work as soon as the outcome is there.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    }
}

TEST(OtlpClientSet, UnconfiguredSignalFailsAtOnce) {
    asio::io_context io;
    auto set =
        std::make_shared<const OtlpClientSet>(OtlpTransport{}, OtlpTransport{}, OtlpTransport{});
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
    auto outcome = run(io, set->export_request(request));
    EXPECT_EQ(std::get<ExportFailure>(outcome),
              (ExportFailure{"OTLP metrics signal is not configured", false, std::nullopt}));
    // A request of another signal is refused before any transport is chosen.
    opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest logs;
    auto wrong = run(io, set->export_message(Signal::Traces, logs));
    EXPECT_FALSE(std::get<ExportFailure>(wrong).retryable);
}

TEST(BuildOtlpTransport, ProtocolsAndAuthorizationValues) {
    const auto settings = [](std::string protocol, std::optional<std::string> auth = {}) {
        return std::optional<SignalTransportSettings>(
            SignalTransportSettings{"http://127.0.0.1:4318/v1/logs", std::move(protocol), auth});
    };
    EXPECT_EQ(build_otlp_transport(Signal::Logs, std::nullopt, {}, true)->index(), 0u);
    EXPECT_EQ(build_otlp_transport(Signal::Logs, settings("http/protobuf"), {}, true)->index(), 1u);
    EXPECT_EQ(build_otlp_transport(Signal::Logs, settings("http/json"), {}, true)->index(), 1u);
    EXPECT_EQ(build_otlp_transport(Signal::Logs, settings("grpc"), {}, true)->index(), 2u);
    EXPECT_EQ(build_otlp_transport(Signal::Logs, settings("HTTP/JSON"), {}, true).error().message(),
              "unsupported OTLP protocol: HTTP/JSON");
    EXPECT_EQ(build_otlp_transport(Signal::Logs, settings("http/json", "a\nb"), {}, true)
                  .error()
                  .message(),
              "failed to parse header value");
    EXPECT_EQ(
        build_otlp_transport(Signal::Logs, settings("grpc", "a\x7f"), {}, true).error().message(),
        "failed to parse metadata value");
    EXPECT_TRUE(
        build_otlp_transport(Signal::Logs, settings("http/json", "a\tb\xc3\xa9"), {}, true));
    // The gRPC library cannot carry a tab or bytes from 128 up in text metadata.
    for (const char* value : {"a\tb", "\xc3\xa9"})
        EXPECT_EQ(
            build_otlp_transport(Signal::Logs, settings("grpc", value), {}, true).error().message(),
            "failed to parse metadata value");
    EXPECT_TRUE(build_otlp_transport(Signal::Logs, settings("grpc", "Bearer a b~"), {}, true));
    // The signal's own value wins over the exporter-level one, which is checked only when used.
    EXPECT_TRUE(build_otlp_transport(Signal::Logs, settings("http/json", "ok"), "bad\n", true));
    EXPECT_FALSE(build_otlp_transport(Signal::Logs, settings("http/json"), "bad\n", true));
    // Not a URI: the gRPC set-up refuses it, the HTTP one leaves it to the first attempt.
    auto broken = settings("grpc");
    broken->endpoint = "not a uri";
    EXPECT_FALSE(build_otlp_transport(Signal::Logs, broken, {}, true));
    broken->protocol = "http/protobuf";
    EXPECT_TRUE(build_otlp_transport(Signal::Logs, broken, {}, true));

    // The errors name the endpoint, but not the credentials written into it.
    struct Shown {
        const char* endpoint;
        const char* message;
    };
    const Shown shown[] = {
        {"grpcs://user:secret@collector:4317/x?api_key=k2#f",
         "invalid endpoint URI grpcs://***@collector:4317/x?***#f: the scheme must be http or "
         "https"},
        {"https://user:secret@", "invalid endpoint URI https://***@: no host"},
        {"ftp://collector:4317?token=k2",
         "invalid endpoint URI ftp://collector:4317?***: the scheme must be http or https"},
        {"user:secret@host", "invalid endpoint URI ***@host: "},
    };
    for (const auto& c : shown) {
        broken = settings("grpc");
        broken->endpoint = c.endpoint;
        auto built = build_otlp_transport(Signal::Logs, broken, {}, true);
        ASSERT_FALSE(built) << c.endpoint;
        EXPECT_TRUE(built.error().message().starts_with(c.message)) << built.error().message();
        EXPECT_EQ(built.error().message().find("secret"), std::string::npos);
        EXPECT_EQ(built.error().message().find("k2"), std::string::npos);
    }
}

}  // namespace
}  // namespace tarvex::otlp::transport
