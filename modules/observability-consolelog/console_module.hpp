#pragma once

// The console exporter's running part: one thread of its own, "Console logging", that takes
// access-log and application records off the console queue and writes them through the process
// logger. Made once per process; it keeps running across reloads.

#include <memory>
#include <optional>
#include <string>

#include "core/cancellation.hpp"
#include "core/logger.hpp"
#include "core/module.hpp"
#include "types/observability/exporter.hpp"
#include "types/observability/observability_queue.hpp"

namespace tarvex::consolelog {

class ConsoleModule final : public observability::ProcessExporterModule {
  public:
    ConsoleModule(std::shared_ptr<observability::ObservabilityQueue> queue,
                  std::shared_ptr<core::CancellationToken> token,
                  core::TypedRegistriesHandle registries);
    ~ConsoleModule() override;

    std::string_view name() const override { return "observability-consolelog"; }
    std::any as_any() override { return this; }
    // Starts the thread; succeeds even when the thread cannot be started (that is logged).
    Result<void> start(const core::ModuleStartContext& context) override;

  private:
    std::shared_ptr<observability::ObservabilityQueue> queue_;
    std::shared_ptr<core::CancellationToken> token_;
    core::TypedRegistriesHandle registries_;
};

// The console's handling of one queued message: the text written and its level, or nothing
// when the record gives no line. Used by the thread; separate so that it can be tested.
struct ConsoleLine {
    core::LogLevel level;
    std::string text;
};
std::optional<ConsoleLine> console_line(const core::TypedRegistries& registries,
                                        const observability::ObservabilityMessage& message);

}  // namespace tarvex::consolelog
