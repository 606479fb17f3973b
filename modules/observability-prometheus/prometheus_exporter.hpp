#pragma once

// The Prometheus exporter's consumer and module: one store and one scrape endpoint per
// distinct listen address and format, fed from the exporter's queue.

#include <memory>
#include <string>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/cancellation.hpp"
#include "core/module.hpp"
#include "types/observability/observability_queue.hpp"

namespace tarvex::prometheus {

boost::asio::awaitable<void> run_prometheus_exporter(
    std::shared_ptr<observability::ObservabilityQueue> queue,
    std::shared_ptr<core::CancellationToken> generation,
    std::shared_ptr<const std::unordered_set<std::string>> endpoints = nullptr);

class PrometheusModule final : public core::Module {
  public:
    // `endpoints`: the store keys of the generation's own blocks; null takes every block.
    PrometheusModule(std::shared_ptr<observability::ObservabilityQueue> queue,
                     std::shared_ptr<core::CancellationToken> generation,
                     std::shared_ptr<const std::unordered_set<std::string>> endpoints = nullptr)
        : queue_(std::move(queue)),
          generation_(std::move(generation)),
          endpoints_(std::move(endpoints)) {}

    std::string_view name() const override { return "observability-prometheus"; }
    std::any as_any() override { return this; }
    Result<void> start(const core::ModuleStartContext& context) override;

  private:
    std::shared_ptr<observability::ObservabilityQueue> queue_;
    std::shared_ptr<core::CancellationToken> generation_;
    std::shared_ptr<const std::unordered_set<std::string>> endpoints_;
};

}  // namespace tarvex::prometheus
