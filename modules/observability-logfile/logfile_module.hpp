#pragma once

// The log-file exporter's running part: the writer, on a thread of its own ("Log file writer")
// so that disk waits hold up nothing else. Made once per process. Dropping the module (at the
// end of the process) stops the writer, which first writes what is still queued; the drop waits
// for that, but at most kShutdownWait, so that a file that cannot be written (a FIFO nobody
// reads) cannot hold the process up.

#include <chrono>
#include <memory>

#include "core/cancellation.hpp"
#include "core/module.hpp"
#include "modules/observability-logfile/log_file_system.hpp"
#include "types/observability/exporter.hpp"
#include "types/observability/observability_queue.hpp"

namespace tarvex::logfile {

inline constexpr std::chrono::seconds kShutdownWait{5};

class LogFileModule final : public observability::ProcessExporterModule {
  public:
    LogFileModule(std::shared_ptr<observability::ObservabilityQueue> queue,
                  std::shared_ptr<core::CancellationToken> token,
                  core::TypedRegistriesHandle registries,
                  std::shared_ptr<LogFileSystem> fs = posix_log_file_system());
    ~LogFileModule() override;

    std::string_view name() const override { return "observability-logfile"; }
    std::any as_any() override { return this; }
    Result<void> start(const core::ModuleStartContext& context) override;

    // Cancels the writer and waits up to `limit` for it to finish; true when it did.
    bool stop(std::chrono::milliseconds limit);

  private:
    struct Shared;
    std::shared_ptr<observability::ObservabilityQueue> queue_;
    std::shared_ptr<core::CancellationToken> token_;
    core::TypedRegistriesHandle registries_;
    std::shared_ptr<LogFileSystem> fs_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tarvex::logfile
