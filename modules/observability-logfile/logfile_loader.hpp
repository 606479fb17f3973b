/*
 * Declares the loader of the `file` exporter, which supplies a validator for its configuration
 * block and a module built from a queue, a cancellation token and the registries. The file system
 * is passed to the constructor, so another implementation can replace the default POSIX one.
 */
#pragma once

// The `observability-logfile` module: the `file` exporter.

#include "modules/observability-logfile/log_file_system.hpp"
#include "types/observability/exporter.hpp"

namespace tarvex::logfile {

class LogFileLoader final : public observability::ProcessExporterLoader {
  public:
    explicit LogFileLoader(std::shared_ptr<LogFileSystem> fs = posix_log_file_system());
    void directive_docs(core::DirectiveDocs& docs) override;

  protected:
    std::shared_ptr<core::ProviderValidator> make_validator() const override;
    std::shared_ptr<observability::ProcessExporterModule> make_module(
        std::shared_ptr<observability::ObservabilityQueue> queue,
        std::shared_ptr<core::CancellationToken> token,
        core::TypedRegistriesHandle registries) const override;

  private:
    std::shared_ptr<LogFileSystem> fs_;
};

}  // namespace tarvex::logfile
