#pragma once

// What the three pipelines share: how each sends one request, their done signal, their
// periodic timer, the export time-out and the once-per-process drop warnings.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/cancellation.hpp"
#include "modules/observability-otlp/transport/client.hpp"

namespace tarvex::otlp {

using transport::ExportDeadline;
using transport::ExportOutcome;

// A request already in its protobuf wire form.
using EncodedRequest = transport::EncodedBody;

// One export request to the receiver, with the time by which the export must be over.
template <typename Request>
using SignalExporter =
    std::function<boost::asio::awaitable<ExportOutcome>(const Request&, ExportDeadline)>;

// Sent once when a pipeline has made its final export, also when the pipeline is dropped
// without getting there.
class DoneSignal {
  public:
    DoneSignal() : token_(core::CancellationToken::create()) {}
    void send() { token_->cancel(); }
    bool sent() const { return token_->is_cancelled(); }
    const std::shared_ptr<core::CancellationToken>& token() const { return token_; }

  private:
    std::shared_ptr<core::CancellationToken> token_;
};

struct DoneGuard {
    std::shared_ptr<DoneSignal> done;
    ~DoneGuard() {
        if (done)
            done->send();
    }
};

// A timer whose first tick is due at once; a late tick is delivered at once and the next one
// is due a full interval after it was taken.
class PeriodicTimer {
  public:
    PeriodicTimer(boost::asio::any_io_executor executor, std::chrono::nanoseconds interval);
    boost::asio::awaitable<void> tick();
    // The tick due now is taken by the caller itself: the next one is due a full interval on.
    void take_due_tick() { due_ = std::chrono::steady_clock::now() + interval_; }
    // Takes the tick when it is due; false when it is not yet.
    bool take_tick_if_due() {
        if (std::chrono::steady_clock::now() < due_)
            return false;
        take_due_tick();
        return true;
    }
    // Calls `handler` with an error_code when the next tick is due, or with operation_aborted
    // once cancel() is called first; taking the tick is left to the caller.
    template <typename Handler>
    void notify_when_due(Handler&& handler) {
        timer_.expires_at(due_);
        timer_.async_wait(std::forward<Handler>(handler));
    }
    void cancel() { timer_.cancel(); }

  private:
    boost::asio::steady_timer timer_;
    std::chrono::nanoseconds interval_;
    std::chrono::steady_clock::time_point due_;
};

// Runs the export, but gives up at the time-out (which cancels it) with a failure.
template <typename Request>
boost::asio::awaitable<ExportOutcome> export_within(const SignalExporter<Request>& exporter,
                                                    const Request& request,
                                                    std::chrono::nanoseconds timeout);

enum class DropWarning : std::uint8_t { Logs, Traces, Metrics };
// Writes the warning at WARN unless this kind was written before in this process.
void warn_once(DropWarning which);
// Tests: arms every warning again and sends them to `writer` (null: the process logger).
void set_drop_warning_writer_for_tests(void (*writer)(std::string_view));

std::uint64_t now_unix_nano();

}  // namespace tarvex::otlp
