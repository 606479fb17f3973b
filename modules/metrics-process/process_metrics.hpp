#pragma once

// The `metrics-process` module: the process's CPU time, CPU utilization and memory once a
// second, under the OpenTelemetry process metric names.

#include <chrono>
#include <functional>
#include <memory>

#include "modules/metrics-admin/metrics_frame.hpp"
#include "platform/process_info.hpp"

namespace tarvex::metrics_process {

// The figures one tick reads; replaceable so that tests can feed their own.
struct ProcessSource {
    std::function<tl::expected<platform::ProcessTimes, std::string>()> times =
        platform::process_times;
    std::function<tl::expected<platform::ProcessMemory, std::string>()> memory =
        platform::process_memory;
};

// The state kept from one tick to the next: the figures of the previous measurement.
class ProcessMetricsCollector {
  public:
    ProcessMetricsCollector(unsigned processors, std::chrono::steady_clock::time_point start,
                            ProcessSource source = {});

    // One tick at `now`: emits the six events of the changes since the previous tick, or
    // nothing when a figure cannot be read (the failure goes to the process logger at DEBUG).
    void tick(const observability::SharedObservabilityEmitter& emitter,
              std::chrono::steady_clock::time_point now);

  private:
    unsigned processors_;
    ProcessSource source_;
    double user_ = 0;
    double system_ = 0;
    std::int64_t resident_ = 0;
    std::int64_t virtual_ = 0;
    std::chrono::steady_clock::time_point previous_;
};

boost::asio::awaitable<void> collect_process_metrics(
    observability::SharedObservabilityEmitter emitter,
    std::shared_ptr<core::CancellationToken> stop);

class ProcessMetricsLoader final : public metrics_admin::MetricsLoader {
  public:
    ProcessMetricsLoader() : MetricsLoader("metrics-process", &collect_process_metrics) {}
};

}  // namespace tarvex::metrics_process
