#pragma once

// The Prometheus exporter's consumer and module: one store and one scrape endpoint per
// distinct listen address and format, fed from the exporter's queue.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/cancellation.hpp"
#include "core/module.hpp"
#include "types/observability/observability_queue.hpp"

namespace tarvex::prometheus {

boost::asio::awaitable<void> run_prometheus_exporter(
    std::shared_ptr<observability::ObservabilityQueue> queue,
    std::shared_ptr<core::CancellationToken> generation);

class PrometheusModule final : public core::Module {
  public:
    PrometheusModule(std::shared_ptr<observability::ObservabilityQueue> queue,
                     std::shared_ptr<core::CancellationToken> generation)
        : queue_(std::move(queue)), generation_(std::move(generation)) {}

    std::string_view name() const override { return "observability-prometheus"; }
    std::any as_any() override { return this; }
    Result<void> start(const core::ModuleStartContext& context) override;

  private:
    std::shared_ptr<observability::ObservabilityQueue> queue_;
    std::shared_ptr<core::CancellationToken> generation_;
};

}  // namespace tarvex::prometheus
