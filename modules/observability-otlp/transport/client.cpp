/*
 * Sends OTLP requests for logs, metrics and traces through the transport held for each signal,
 * repeating failed attempts and optionally bounding the whole export by a deadline. A protobuf
 * message is checked against its signal and serialized once, then joins the path of an already
 * encoded body: transport choice, attempts with waits between them, and a timer around it all when
 * a deadline is given. Failures built here come back as ExportFailure values. The client set is
 * shared by its exports, whose methods are const and keep it alive through shared_from_this, so it
 * has to be owned by a shared_ptr.
 */
#include "modules/observability-otlp/transport/client.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modules/observability-otlp/transport/grpc.hpp"
#include "modules/observability-otlp/transport/http.hpp"
#include "modules/observability-otlp/transport/otlp_messages.hpp"

namespace tarvex::otlp::transport {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

std::string_view signal_word(Signal signal) noexcept {
    switch (signal) {
        case Signal::Logs:
            return "logs";
        case Signal::Metrics:
            return "metrics";
        case Signal::Traces:
            return "traces";
    }
    // A value outside the enumeration falls back to logs, the same choice OtlpClientSet::transport
    // makes, so messages and routing agree.
    return "logs";
}

std::optional<std::uint64_t> system_clock_nanoseconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which would turn into a huge number when
    // cast to unsigned; callers get no reading instead.
    if (since.count() < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<nanoseconds>(since).count());
}

// Spreads a wait over roughly half to one and a half times the back-off, then caps it. With a
// back-off of 4 s, a factor of 1.4 and a maximum of 5 s, the 5.6 s result becomes 5 s. The cap
// comes after the jitter, so the maximum holds for the wait really slept.
nanoseconds jittered_backoff(nanoseconds backoff, nanoseconds max_backoff,
                             const JitterClock& clock) {
    if (backoff.count() <= 0)
        return nanoseconds::zero();
    const auto n = static_cast<std::uint64_t>(backoff.count());
    // No generator state: the wall clock and the back-off are the only inputs, scrambled by
    // three xorshift steps so that neighbouring clock readings give unrelated factors.
    const std::uint64_t t = (clock ? clock() : system_clock_nanoseconds()).value_or(n);
    // Zero stays zero through the shifts below, so inputs that cancel out here give the lowest
    // factor, 0.5.
    std::uint64_t x = t ^ std::rotl(n, 17);
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The remainder is 0 to 999, so the factor runs from 0.5 to 1.499; a remainder of 250 gives
    // 0.75.
    const double factor = static_cast<double>(x % 1000) / 1000.0 + 0.5;
    const double scaled = static_cast<double>(n) * factor;
    std::uint64_t waited;
    // Converting a double that does not fit the target integer is undefined, so the range is
    // tested before the cast. The cast drops fractions: 1 ns at factor 0.5 becomes 0.
    if (!(scaled > 0))
        waited = 0;
    else if (scaled >= 18446744073709551616.0)
        waited = std::numeric_limits<std::uint64_t>::max();
    else
        waited = static_cast<std::uint64_t>(scaled);
    // A negative maximum is raised to zero before the unsigned cast, where it would otherwise lift
    // the cap. As the cap fits a signed 64-bit value, so does the smaller of the two.
    const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(max_backoff.count(), 0));
    return nanoseconds(static_cast<std::int64_t>(std::min(waited, cap)));
}

namespace {

// Sleeps on the current executor's timer; false when the wait was cancelled.
asio::awaitable<bool> timer_sleep(nanoseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(wait);
    // as_tuple returns the timer's error as a value instead of throwing, which lets the retry loop
    // turn a cancelled wait into an ordinary failure.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

}  // namespace

namespace {

// What the deadline's timer shares with the operation it may cancel: the handler can run
// after the awaiting coroutine is gone (a cancelled wait still completes), so it holds this
// rather than anything of the coroutine's frame.
struct Expiry {
    asio::cancellation_signal cancel;
    // Set by the timer's handler once the deadline has passed; it decides whether the caller sees
    // the time-out.
    std::atomic<bool> fired{false};
    // Set once the operation has ended, telling a late handler to do nothing.
    std::atomic<bool> over{false};
};

std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// Runs the operation on its own strand and resumes only when it has completed, even after the
// deadline: cancellation asks it to stop, and how soon this returns depends on how soon it does.
// Whatever the operation refers to must therefore live until then.
asio::awaitable<ExportOutcome> run_until(asio::awaitable<ExportOutcome> operation,
                                         std::chrono::steady_clock::time_point deadline,
                                         ExportFailure expired) {
    // The timer's handler and the operation take turns on one strand: on a runtime of several
    // threads the handler could otherwise emit the cancellation while the operation's thread
    // installs or clears its handler in the same slot.
    auto runtime = co_await asio::this_coro::executor;
    auto executor = asio::make_strand(runtime);
    auto expiry = std::make_shared<Expiry>();
    // A plain handler rather than a race of two coroutines: a race waits for its loser's
    // cancellation to complete, one more turn of the event loop after every export.
    asio::steady_timer timer(executor);
    timer.expires_at(deadline);
    timer.async_wait([expiry](boost::system::error_code ec) {
        // Cancelling the timer cannot recall a handler that is already queued with a success code,
        // so the error code alone is not enough and the flag is checked as well.
        if (ec || expiry->over.load(std::memory_order_acquire))
            return;
        // Recorded before the cancellation is emitted, because the operation may end as a result
        // and the coroutine then reads this flag.
        expiry->fired.store(true, std::memory_order_release);
        expiry->cancel.emit(asio::cancellation_type::terminal);
    });
    std::optional<ExportOutcome> outcome;
    std::exception_ptr error;
    // The exception is kept rather than handled here, so that the timer is stopped on both paths.
    try {
        auto run = asio::co_spawn(
            executor, std::move(operation),
            asio::bind_cancellation_slot(expiry->cancel.slot(), asio::use_awaitable));
        outcome = co_await std::move(run);
    } catch (...) {
        error = std::current_exception();
    }
    expiry->over.store(true, std::memory_order_release);
    timer.cancel();
    // Tested before the outcome, since a cancelled operation ends with an exception or a failure
    // of its own that would hide the time-out. Once the flag is seen, even a finished result gives
    // way to it.
    if (expiry->fired.load(std::memory_order_acquire))
        co_return std::move(expired);
    // No outcome at this point means the operation threw; the exception's text becomes a failure
    // that is not to be retried.
    if (!outcome)
        co_return ExportFailure{fmt::format("OTLP export failed: {}", exception_text(error)), false,
                                std::nullopt};
    co_return std::move(*outcome);
}

// Repeats the attempt until it succeeds, fails for good or uses up max_attempts, and returns the
// last outcome unchanged. The first try counts: a limit of 3 allows two waits, and a limit of 0
// still makes one attempt. The attempt and policy are held by reference and must outlive the
// coroutine.
asio::awaitable<ExportOutcome> export_with_retry(const ExportAttempt& attempt,
                                                 const RetryPolicy& policy,
                                                 ExportDeadline deadline) {
    nanoseconds backoff = policy.initial_backoff;
    std::uint32_t attempts = 0;
    for (;;) {
        ++attempts;
        ExportOutcome outcome = co_await attempt();
        auto* failure = std::get_if<ExportFailure>(&outcome);
        if (failure == nullptr || !failure->retryable || attempts >= policy.max_attempts)
            co_return outcome;
        nanoseconds wait;
        // A delay named by the receiver replaces the jittered back-off, limited to between zero
        // and max_suggested_delay.
        if (failure->retry_after) {
            wait = std::min(std::max(*failure->retry_after, nanoseconds::zero()),
                            policy.max_suggested_delay);
            // Sleeping past the export's deadline would only end in its time-out: the
            // receiver's answer is the better outcome to report.
            if (deadline && std::chrono::steady_clock::now() + wait > *deadline)
                co_return outcome;
        } else {
            wait = jittered_backoff(backoff, policy.max_backoff, policy.clock);
        }
        // A sleep supplied by the policy takes the place of the real timer.
        if (policy.sleep) {
            co_await policy.sleep(wait);
        } else if (!co_await timer_sleep(wait)) {
            co_return ExportFailure{"OTLP export cancelled", false, std::nullopt};
        }
        // Doubles the base, not the jittered wait, so jitter does not accumulate. Starting at 1 s
        // with a maximum of 5 s, the bases are 1, 2, 4, 5 and 5 s. The step is also taken after a
        // delay named by the receiver.
        backoff = std::min(backoff * 2, policy.max_backoff);
    }
}

OtlpClientSet::OtlpClientSet(OtlpTransport logs, OtlpTransport metrics, OtlpTransport traces,
                             RetryPolicy retry)
    : logs_(std::move(logs)),
      metrics_(std::move(metrics)),
      traces_(std::move(traces)),
      retry_(std::move(retry)) {}

// The reference points into this object and is valid only while the set lives.
const OtlpTransport& OtlpClientSet::transport(Signal signal) const noexcept {
    switch (signal) {
        case Signal::Logs:
            return logs_;
        case Signal::Metrics:
            return metrics_;
        case Signal::Traces:
            return traces_;
    }
    return logs_;
}

namespace {

// Picks the path by the transport's variant alternative. The transport and policy are references,
// so the caller keeps them alive; the body is owned by this coroutine's frame.
asio::awaitable<ExportOutcome> export_encoded_without_deadline(const OtlpTransport& transport,
                                                               Signal signal, EncodedBody request,
                                                               const RetryPolicy& retry,
                                                               ExportDeadline deadline) {
    if (const auto* http = std::get_if<std::shared_ptr<const OtlpHttpTransport>>(&transport))
        co_return co_await export_encoded_over_http(**http, signal, std::move(request), retry,
                                                    deadline);
    if (const auto* grpc = std::get_if<std::shared_ptr<const GrpcSignalClient>>(&transport)) {
        const GrpcSignalClient& client = **grpc;
        // The captured references stay valid across retries because this frame is suspended, not
        // gone, while the loop runs. Each call starts a new attempt with the same body.
        ExportAttempt attempt = [&client, signal, &request]() {
            return grpc_attempt(client, signal, request);
        };
        co_return co_await export_with_retry(attempt, retry, deadline);
    }
    co_return ExportFailure{fmt::format("OTLP {} signal is not configured", signal_word(signal)),
                            false, std::nullopt};
}

}  // namespace

asio::awaitable<ExportOutcome> OtlpClientSet::export_encoded(Signal signal, EncodedBody request,
                                                             ExportDeadline deadline) const {
    // Keeps the set, and with it the transport and policy used by reference below, alive across
    // suspensions. An awaitable starts only when awaited, so the set must still be owned by then.
    auto self = shared_from_this();
    // Refuses a null pointer only; a body that is an empty string passes.
    if (!request)
        co_return ExportFailure{"an OTLP export needs a request", false, std::nullopt};
    const OtlpTransport& chosen = transport(signal);
    if (!deadline)
        co_return co_await export_encoded_without_deadline(chosen, signal, std::move(request),
                                                           retry_, deadline);
    // Creating the coroutine does not start it; run_until launches it on its strand, so the
    // deadline covers all attempts and the waits between them.
    auto exported =
        export_encoded_without_deadline(chosen, signal, std::move(request), retry_, deadline);
    auto bounded = run_until(std::move(exported), *deadline,
                             ExportFailure{"OTLP export timed out", true, std::nullopt});
    co_return co_await std::move(bounded);
}

// The message is read only once the awaitable runs, so the caller must keep it alive until the
// export completes.
asio::awaitable<ExportOutcome> OtlpClientSet::export_message(
    Signal signal, const google::protobuf::Message& request, ExportDeadline deadline) const {
    // The parameter accepts any protobuf message, and one of the wrong type would serialize
    // without complaint, so the type name is compared first.
    if (request.GetDescriptor()->full_name() != request_type_name(signal))
        co_return ExportFailure{
            fmt::format("an OTLP {} export needs an {}, not an {}", signal_word(signal),
                        request_type_name(signal), request.GetDescriptor()->full_name()),
            false, std::nullopt};
    // A message goes the way of a request already in its wire form.
    std::string bytes;
    if (!request.SerializeToString(&bytes))
        co_return ExportFailure{"could not encode OTLP request", false, std::nullopt};
    // Shared and constant, so retries can reuse these bytes without encoding the message again.
    EncodedBody encoded = std::make_shared<const std::string>(std::move(bytes));
    auto exported = export_encoded(signal, std::move(encoded), deadline);
    co_return co_await std::move(exported);
}

// The three overloads tie each request type to its signal at compile time.
asio::awaitable<ExportOutcome> OtlpClientSet::export_request(
    const opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest& request,
    ExportDeadline deadline) const {
    co_return co_await export_message(Signal::Logs, request, deadline);
}

asio::awaitable<ExportOutcome> OtlpClientSet::export_request(
    const opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest& request,
    ExportDeadline deadline) const {
    co_return co_await export_message(Signal::Metrics, request, deadline);
}

asio::awaitable<ExportOutcome> OtlpClientSet::export_request(
    const opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& request,
    ExportDeadline deadline) const {
    co_return co_await export_message(Signal::Traces, request, deadline);
}

// Builds the transports in the order logs, metrics, traces and returns the first error, so a set
// exists only when all three were built. Authorization, verification and tuning apply to each of
// them alike.
Result<SharedOtlpClientSet> build_client_set(const std::optional<SignalTransportSettings>& logs,
                                             const std::optional<SignalTransportSettings>& metrics,
                                             const std::optional<SignalTransportSettings>& traces,
                                             const std::optional<std::string>& authorization,
                                             bool no_verification, RetryPolicy retry,
                                             const TransportTuning& tuning) {
    auto built_logs =
        build_otlp_transport(Signal::Logs, logs, authorization, no_verification, tuning);
    if (!built_logs)
        return Unexpected(built_logs.error());
    auto built_metrics =
        build_otlp_transport(Signal::Metrics, metrics, authorization, no_verification, tuning);
    if (!built_metrics)
        return Unexpected(built_metrics.error());
    auto built_traces =
        build_otlp_transport(Signal::Traces, traces, authorization, no_verification, tuning);
    if (!built_traces)
        return Unexpected(built_traces.error());
    // Creating the set through make_shared gives it the shared ownership that export_encoded
    // relies on.
    return std::make_shared<const OtlpClientSet>(std::move(*built_logs), std::move(*built_metrics),
                                                 std::move(*built_traces), std::move(retry));
}

}  // namespace tarvex::otlp::transport
