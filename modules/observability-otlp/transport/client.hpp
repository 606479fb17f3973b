#pragma once

// The OTLP export client: what a pipeline calls to send one encoded export request and the
// outcome it gets back. It picks the signal's transport (gRPC or HTTP), runs up to
// `max_attempts` attempts through it and waits between them with a jittered exponential
// back-off, or for the delay the receiver asked for. It writes no logs and keeps no counters:
// what a failure means for the data is the pipeline's decision.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace google::protobuf {
class Message;
}
namespace opentelemetry::proto::collector {
namespace logs::v1 {
class ExportLogsServiceRequest;
}
namespace metrics::v1 {
class ExportMetricsServiceRequest;
}
namespace trace::v1 {
class ExportTraceServiceRequest;
}
}  // namespace opentelemetry::proto::collector

namespace tarvex::otlp::transport {

enum class Signal : std::uint8_t { Logs, Metrics, Traces };

// "logs", "metrics" or "traces".
std::string_view signal_word(Signal signal) noexcept;

// The receiver accepted everything.
struct ExportSuccess {
    bool operator==(const ExportSuccess&) const = default;
};

// The receiver accepted the request but rejected `rejected` (at least 1) of its items.
struct ExportPartialSuccess {
    std::int64_t rejected = 0;
    std::string error_message;
    bool operator==(const ExportPartialSuccess&) const = default;
};

struct ExportFailure {
    std::string message;
    // Another attempt may succeed.
    bool retryable = false;
    // The receiver's suggested delay before the next attempt (gRPC RetryInfo, HTTP Retry-After).
    std::optional<std::chrono::nanoseconds> retry_after;
    bool operator==(const ExportFailure&) const = default;
};

// A class of its own rather than an alias of the variant: racing an awaitable of a plain
// variant against a timer (asio's `||`) would merge its alternatives into the race's result,
// and index 0 of that result would then be Success alone.
struct ExportOutcome : std::variant<ExportSuccess, ExportPartialSuccess, ExportFailure> {
    using variant::variant;
    using variant::operator=;
};

inline bool is_failure(const ExportOutcome& outcome) noexcept {
    return std::holds_alternative<ExportFailure>(outcome);
}

// Wall-clock nanoseconds since the UNIX epoch, or none before 1970: the jitter's only input
// besides the back-off, so tests can pin it.
using JitterClock = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> system_clock_nanoseconds();

// How the client waits between attempts. The default sleeps on the caller's executor's timer
// (and is cancelled with the export); tests record the waits instead.
using RetrySleep = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

// The retry parameters; fixed when the client set is built.
struct RetryPolicy {
    std::chrono::nanoseconds initial_backoff = std::chrono::seconds(1);
    // Caps the back-off and every jittered wait (not a receiver's suggestion).
    std::chrono::nanoseconds max_backoff = std::chrono::seconds(5);
    std::uint32_t max_attempts = 3;
    // A receiver's suggested delay is cut to this when the export has no deadline.
    std::chrono::nanoseconds max_suggested_delay = std::chrono::seconds(60);
    JitterClock clock = system_clock_nanoseconds;
    RetrySleep sleep;  // empty: the executor's timer
};

// The jittered wait for a back-off `backoff`: a factor in [0.5, 1.5) drawn from the clock and
// the back-off alone, the result capped at `max_backoff`.
std::chrono::nanoseconds jittered_backoff(std::chrono::nanoseconds backoff,
                                          std::chrono::nanoseconds max_backoff,
                                          const JitterClock& clock);

// When the whole export must be over (the pipeline's export time-out).
using ExportDeadline = std::optional<std::chrono::steady_clock::time_point>;

// A request's bytes, shared by every attempt of its export.
using EncodedBody = std::shared_ptr<const std::string>;

// One attempt of one transport.
using ExportAttempt = std::function<boost::asio::awaitable<ExportOutcome>()>;

// Runs `operation` until it ends or `deadline` passes, whichever comes first. At the deadline
// the operation is cancelled (its cancellation slot gets a terminal cancellation), waited for,
// and `expired` is the outcome. An operation that ends with an exception fails with its text.
// When the operation ends first, nothing waits for the timer: the caller resumes with the
// operation's own completion.
boost::asio::awaitable<ExportOutcome> run_until(boost::asio::awaitable<ExportOutcome> operation,
                                                std::chrono::steady_clock::time_point deadline,
                                                ExportFailure expired);

// Runs `attempt` until it succeeds, fails for good, or `max_attempts` are used up, waiting
// between attempts. With a deadline, a wait that would end after it returns the failure at
// once instead of sleeping into the time-out.
boost::asio::awaitable<ExportOutcome> export_with_retry(const ExportAttempt& attempt,
                                                        const RetryPolicy& policy,
                                                        ExportDeadline deadline = std::nullopt);

class OtlpHttpTransport;
class GrpcSignalClient;

// The transport of one signal: absent (not configured), HTTP or gRPC.
using OtlpTransport = std::variant<std::monostate, std::shared_ptr<const OtlpHttpTransport>,
                                   std::shared_ptr<const GrpcSignalClient>>;

// What the exporter settings give one signal's transport.
struct SignalTransportSettings {
    std::string endpoint;
    std::string protocol;  // "grpc", "http/protobuf" or "http/json"
    std::optional<std::string> authorization;
    bool gzip = false;
};

// Time limits of the transports; the defaults are the production values.
struct TransportTuning {
    // From sending an HTTP request to its response head.
    std::chrono::nanoseconds http_request_timeout = std::chrono::seconds(10);
};

// The exporter object of one pipeline: one transport per signal and the retry policy.
// Immutable after construction; shared by reference counting.
class OtlpClientSet : public std::enable_shared_from_this<OtlpClientSet> {
  public:
    OtlpClientSet(OtlpTransport logs, OtlpTransport metrics, OtlpTransport traces,
                  RetryPolicy retry = {});

    // Exports one request of the signal. Cancelling the operation (for instance by racing it
    // against a timer) stops it at once, attempt or wait alike. With a deadline the export
    // also ends there, with the failure "OTLP export timed out".
    boost::asio::awaitable<ExportOutcome> export_request(
        const opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest& request,
        ExportDeadline deadline = std::nullopt) const;
    boost::asio::awaitable<ExportOutcome> export_request(
        const opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest& request,
        ExportDeadline deadline = std::nullopt) const;
    boost::asio::awaitable<ExportOutcome> export_request(
        const opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& request,
        ExportDeadline deadline = std::nullopt) const;

    // The same for a request of the signal already in its protobuf wire form.
    boost::asio::awaitable<ExportOutcome> export_encoded(
        Signal signal, EncodedBody request, ExportDeadline deadline = std::nullopt) const;

    // The same for a request given as its message; it must be the signal's request type.
    boost::asio::awaitable<ExportOutcome> export_message(
        Signal signal, const google::protobuf::Message& request,
        ExportDeadline deadline = std::nullopt) const;

    const OtlpTransport& transport(Signal signal) const noexcept;
    const RetryPolicy& retry() const noexcept { return retry_; }

  private:
    OtlpTransport logs_;
    OtlpTransport metrics_;
    OtlpTransport traces_;
    RetryPolicy retry_;
};

using SharedOtlpClientSet = std::shared_ptr<const OtlpClientSet>;

// Builds the transport of one signal; none for a signal without settings. The signal's own
// authorization wins over the exporter-level one.
Result<OtlpTransport> build_otlp_transport(Signal signal,
                                           const std::optional<SignalTransportSettings>& settings,
                                           const std::optional<std::string>& authorization,
                                           bool no_verification,
                                           const TransportTuning& tuning = {});

// Builds the transports of all three signals, in the order logs, metrics, traces; the first
// that fails is the error.
Result<SharedOtlpClientSet> build_client_set(const std::optional<SignalTransportSettings>& logs,
                                             const std::optional<SignalTransportSettings>& metrics,
                                             const std::optional<SignalTransportSettings>& traces,
                                             const std::optional<std::string>& authorization,
                                             bool no_verification, RetryPolicy retry = {},
                                             const TransportTuning& tuning = {});

}  // namespace tarvex::otlp::transport
