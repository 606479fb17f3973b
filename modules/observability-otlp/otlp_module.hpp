#pragma once

// The running OTLP exporter: made by the first generation that names the provider and kept for
// the life of the process. Its exporter task runs on the secondary runtime; before that runtime
// stops, the module cancels the task and waits for the pipelines' final exports.

#include <chrono>
#include <memory>

#include "modules/observability-otlp/otlp_exporter_task.hpp"
#include "types/observability/exporter.hpp"

namespace tarvex::otlp {

class OtlpModule final : public observability::ProcessExporterModule {
  public:
    OtlpModule(std::shared_ptr<observability::ObservabilityQueue> queue,
               std::shared_ptr<core::CancellationToken> token,
               core::TypedRegistriesHandle registries,
               observability::SharedObservabilityEmitter own_emitter,
               ExporterTaskOptions options = {});
    ~OtlpModule() override;

    std::string_view name() const override { return "observability-otlp"; }
    std::any as_any() override { return this; }
    Result<void> start(const core::ModuleStartContext& context) override;

    // Cancels the task and waits up to `limit` for its final exports; true when they ended.
    bool stop(std::chrono::nanoseconds limit);

  private:
    struct Finished;
    std::shared_ptr<observability::ObservabilityQueue> queue_;
    std::shared_ptr<core::CancellationToken> token_;
    core::TypedRegistriesHandle registries_;
    observability::SharedObservabilityEmitter own_emitter_;
    ExporterTaskOptions options_;
    std::shared_ptr<Finished> finished_;
};

}  // namespace tarvex::otlp
