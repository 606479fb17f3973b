#pragma once

// The `metrics-reload` module: logs every configuration reload as it begins and when it fails,
// and counts it with `tarvex.reloads`.

#include <memory>

#include "core/reload_status.hpp"
#include "modules/metrics-admin/metrics_frame.hpp"

namespace tarvex::metrics_reload {

// The start line "Reloading configuration...": a log record when the emitter has a sink, else
// the process logger.
void report_reload_start(const observability::SharedObservabilityEmitter& emitter);

// The failure line (when `error` is set) and the counter event of one finished reload.
void report_reload_outcome(const observability::SharedObservabilityEmitter& emitter,
                           const std::optional<std::string>& error);

boost::asio::awaitable<void> watch_reloads(observability::SharedObservabilityEmitter emitter,
                                           std::shared_ptr<core::CancellationToken> stop);

class ReloadMetricsLoader final : public metrics_admin::MetricsLoader {
  public:
    ReloadMetricsLoader() : MetricsLoader("metrics-reload", &watch_reloads) {}
};

}  // namespace tarvex::metrics_reload
