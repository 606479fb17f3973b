#pragma once

// What the three metrics modules share: a loader that makes its module once, with the emitter
// of the first generation that loads, and keeps it for the life of the process; a module that
// runs one task on the secondary runtime until it is dropped; and the one-second tick.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/cancellation.hpp"
#include "core/module.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::metrics_admin {

using TaskFunction = boost::asio::awaitable<void> (*)(observability::SharedObservabilityEmitter,
                                                      std::shared_ptr<core::CancellationToken>);

class MetricsModule : public core::Module {
  public:
    MetricsModule(std::string_view name, TaskFunction task,
                  observability::SharedObservabilityEmitter emitter);
    // Ends the task.
    ~MetricsModule() override;

    std::string_view name() const override { return name_; }
    std::any as_any() override { return std::any(this); }
    Result<void> start(const core::ModuleStartContext& context) override;

    const observability::SharedObservabilityEmitter& emitter() const { return emitter_; }

  private:
    std::string_view name_;
    TaskFunction task_;
    observability::SharedObservabilityEmitter emitter_;
    std::shared_ptr<core::CancellationToken> stop_ = core::CancellationToken::create();
};

// Every generation resolves its observability backends (and fails on their error); only the
// first successful one makes the module.
class MetricsLoader : public core::ModuleLoader {
  public:
    MetricsLoader(std::string_view name, TaskFunction task) : name_(name), task_(task) {}
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;

    const std::shared_ptr<MetricsModule>& module() const { return module_; }

  private:
    std::string_view name_;
    TaskFunction task_;
    std::shared_ptr<MetricsModule> module_;
};

// Sleeps `period` unless `stop` is cancelled first; false when it was.
boost::asio::awaitable<bool> sleep_unless_stopped(std::shared_ptr<core::CancellationToken> stop,
                                                  std::chrono::steady_clock::duration period);

}  // namespace tarvex::metrics_admin
