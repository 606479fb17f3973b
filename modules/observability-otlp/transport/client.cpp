#include "modules/observability-otlp/transport/client.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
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
    return "logs";
}

std::optional<std::uint64_t> system_clock_nanoseconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<nanoseconds>(since).count());
}

nanoseconds jittered_backoff(nanoseconds backoff, nanoseconds max_backoff,
                             const JitterClock& clock) {
    if (backoff.count() <= 0)
        return nanoseconds::zero();
    const auto n = static_cast<std::uint64_t>(backoff.count());
    // No generator state: the wall clock and the back-off are the only inputs, scrambled by
    // three xorshift steps so that neighbouring clock readings give unrelated factors.
    const std::uint64_t t = (clock ? clock() : system_clock_nanoseconds()).value_or(n);
    std::uint64_t x = t ^ std::rotl(n, 17);
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const double factor = static_cast<double>(x % 1000) / 1000.0 + 0.5;
    const double scaled = static_cast<double>(n) * factor;
    std::uint64_t waited;
    if (!(scaled > 0))
        waited = 0;
    else if (scaled >= 18446744073709551616.0)
        waited = std::numeric_limits<std::uint64_t>::max();
    else
        waited = static_cast<std::uint64_t>(scaled);
    const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(max_backoff.count(), 0));
    return nanoseconds(static_cast<std::int64_t>(std::min(waited, cap)));
}

namespace {

// Sleeps on the current executor's timer; false when the wait was cancelled.
asio::awaitable<bool> timer_sleep(nanoseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(wait);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

}  // namespace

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
        if (policy.sleep) {
            co_await policy.sleep(wait);
        } else if (!co_await timer_sleep(wait)) {
            co_return ExportFailure{"OTLP export cancelled", false, std::nullopt};
        }
        backoff = std::min(backoff * 2, policy.max_backoff);
    }
}

OtlpClientSet::OtlpClientSet(OtlpTransport logs, OtlpTransport metrics, OtlpTransport traces,
                             RetryPolicy retry)
    : logs_(std::move(logs)),
      metrics_(std::move(metrics)),
      traces_(std::move(traces)),
      retry_(std::move(retry)) {}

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

asio::awaitable<ExportOutcome> export_encoded_without_deadline(const OtlpTransport& transport,
                                                               Signal signal, EncodedBody request,
                                                               const RetryPolicy& retry,
                                                               ExportDeadline deadline) {
    if (const auto* http = std::get_if<std::shared_ptr<const OtlpHttpTransport>>(&transport))
        co_return co_await export_encoded_over_http(**http, signal, std::move(request), retry,
                                                    deadline);
    if (const auto* grpc = std::get_if<std::shared_ptr<const GrpcSignalClient>>(&transport)) {
        const GrpcSignalClient& client = **grpc;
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
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    if (!request)
        co_return ExportFailure{"an OTLP export needs a request", false, std::nullopt};
    const OtlpTransport& chosen = transport(signal);
    if (!deadline)
        co_return co_await export_encoded_without_deadline(chosen, signal, std::move(request),
                                                           retry_, deadline);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(*deadline);
    auto exported =
        export_encoded_without_deadline(chosen, signal, std::move(request), retry_, deadline);
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(exported) || std::move(expiry);
    auto raced = co_await std::move(race);
    if (raced.index() == 0)
        co_return std::move(std::get<0>(raced));
    co_return ExportFailure{"OTLP export timed out", true, std::nullopt};
}

asio::awaitable<ExportOutcome> OtlpClientSet::export_message(
    Signal signal, const google::protobuf::Message& request, ExportDeadline deadline) const {
    if (request.GetDescriptor()->full_name() != request_type_name(signal))
        co_return ExportFailure{
            fmt::format("an OTLP {} export needs an {}, not an {}", signal_word(signal),
                        request_type_name(signal), request.GetDescriptor()->full_name()),
            false, std::nullopt};
    // A message goes the way of a request already in its wire form.
    std::string bytes;
    if (!request.SerializeToString(&bytes))
        co_return ExportFailure{"could not encode OTLP request", false, std::nullopt};
    EncodedBody encoded = std::make_shared<const std::string>(std::move(bytes));
    auto exported = export_encoded(signal, std::move(encoded), deadline);
    co_return co_await std::move(exported);
}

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
    return std::make_shared<const OtlpClientSet>(std::move(*built_logs), std::move(*built_metrics),
                                                 std::move(*built_traces), std::move(retry));
}

}  // namespace tarvex::otlp::transport
