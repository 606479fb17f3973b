/*
 * The exporter runs as one coroutine, which the module's start() spawns on a strand of the
 * secondary runtime, so its state needs no lock.
 */
#pragma once

// The StatsD exporter's sender and module: every metric event becomes one datagram to the
// server its block names.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/cancellation.hpp"
#include "core/module.hpp"
#include "types/observability/observability_queue.hpp"

namespace tarvex::statsd {

boost::asio::awaitable<void> run_statsd_exporter(
    std::shared_ptr<observability::ObservabilityQueue> queue,
    std::shared_ptr<core::CancellationToken> generation);

class StatsdModule final : public core::Module {
  public:
    StatsdModule(std::shared_ptr<observability::ObservabilityQueue> queue,
                 std::shared_ptr<core::CancellationToken> generation)
        : queue_(std::move(queue)), generation_(std::move(generation)) {}

    std::string_view name() const override { return "observability-statsd"; }
    // Holds a StatsdModule*, so std::any_cast must name exactly that type.
    std::any as_any() override { return this; }
    // Fails without a secondary runtime. The coroutine receives its own shared pointers and does
    // not refer to the module.
    Result<void> start(const core::ModuleStartContext& context) override;

  private:
    std::shared_ptr<observability::ObservabilityQueue> queue_;
    std::shared_ptr<core::CancellationToken> generation_;
};

}  // namespace tarvex::statsd
