#pragma once

// The `metrics-admin` module: the server's own counters as thirteen gauges once a second, and
// the configuration drift records.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "modules/metrics-admin/metrics_frame.hpp"

namespace tarvex::metrics_admin {

// One collection: the thirteen gauges, then the drift check.
void collect_admin_tick(const observability::SharedObservabilityEmitter& emitter);

// Compares the newest modification time of the configuration files with the one recorded at
// the last load; logs when drift starts or ends and sets the drift flag.
void check_config_drift(const observability::SharedObservabilityEmitter& emitter);

boost::asio::awaitable<void> collect_admin_metrics(
    observability::SharedObservabilityEmitter emitter,
    std::shared_ptr<core::CancellationToken> stop);

class AdminMetricsLoader final : public MetricsLoader {
  public:
    AdminMetricsLoader() : MetricsLoader("metrics-admin", &collect_admin_metrics) {}
};

}  // namespace tarvex::metrics_admin
