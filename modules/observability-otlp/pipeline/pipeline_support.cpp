/*
 * Gives the signal pipelines their timer ticks, their time-limited exports, their one-time drop
 * warnings and the wall-clock time for what they send. Waits and deadlines use the steady clock,
 * so a change of the system time does not move them; only the timestamps come from the system
 * clock.
 */
#include "modules/observability-otlp/pipeline/pipeline_support.hpp"

#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace tarvex::otlp {

// An interval of zero or less becomes one millisecond, since otherwise each tick would be due at
// once and the pipeline's loop would spin.
PeriodicTimer::PeriodicTimer(boost::asio::any_io_executor executor,
                             std::chrono::nanoseconds interval)
    : timer_(std::move(executor)),
      interval_(interval > std::chrono::nanoseconds::zero() ? interval
                                                            : std::chrono::milliseconds(1)),
      due_(std::chrono::steady_clock::now()) {}

// The due time moves only after the wait has ended well: a cancelled wait throws first, so its
// tick stays due. With a 5 s interval, a tick due at 10 s but taken at 12 s puts the next at 17 s.
boost::asio::awaitable<void> PeriodicTimer::tick() {
    timer_.expires_at(due_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
    due_ = std::chrono::steady_clock::now() + interval_;
}

// One deadline serves both the exporter and the race around it. Exporter and request are
// references and must live until the awaited export is over.
template <typename Request>
boost::asio::awaitable<ExportOutcome> export_within(const SignalExporter<Request>& exporter,
                                                    const Request& request,
                                                    std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto op = exporter(request, deadline);
    auto bounded = transport::run_until(
        std::move(op), deadline,
        transport::ExportFailure{"OTLP export timed out", false, std::nullopt});
    co_return co_await std::move(bounded);
}

// The template's body is in this source file, so each request type used elsewhere needs its
// instantiation here, or linking fails.
template boost::asio::awaitable<ExportOutcome> export_within(
    const SignalExporter<opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest>&,
    const opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest&,
    std::chrono::nanoseconds);
template boost::asio::awaitable<ExportOutcome> export_within(
    const SignalExporter<opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest>&,
    const opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest&,
    std::chrono::nanoseconds);
template boost::asio::awaitable<ExportOutcome> export_within(
    const SignalExporter<
        opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest>&,
    const opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest&,
    std::chrono::nanoseconds);

template boost::asio::awaitable<ExportOutcome> export_within(const SignalExporter<EncodedRequest>&,
                                                             const EncodedRequest&,
                                                             std::chrono::nanoseconds);

namespace {

// Indexed by DropWarning, like kMessages: a new kind needs a place in both, in the enum's order.
std::atomic<bool> warned[3];
std::atomic<void (*)(std::string_view)> warning_writer{nullptr};

constexpr std::string_view kMessages[3] = {
    "OTLP log records dropped (`otlp` observability backend). This may be caused by a full "
    "buffer or a failing OTLP receiver.",
    "OTLP trace spans dropped (`otlp` observability backend). This may be caused by a full "
    "buffer or a failing OTLP receiver.",
    "OTLP metric export failed (`otlp` observability backend). The data is retained and retried "
    "on the next read interval. This may be caused by a failing OTLP receiver.",
};

}  // namespace

void warn_once(DropWarning which) {
    auto index = static_cast<std::size_t>(which);
    // The exchange lets just one of several racing threads see false and write.
    if (warned[index].exchange(true, std::memory_order_acq_rel))
        return;
    if (auto* writer = warning_writer.load())
        writer(kMessages[index]);
    else
        core::log_message(core::LogLevel::Warn, kMessages[index]);
}

void set_drop_warning_writer_for_tests(void (*writer)(std::string_view)) {
    // Set before the flags are cleared, so a warning that is armed again finds the new writer.
    warning_writer.store(writer);
    for (auto& w : warned)
        w.store(false);
}

std::uint64_t now_unix_nano() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives 0; cast directly, -1 would become 2^64 - 1.
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

}  // namespace tarvex::otlp
