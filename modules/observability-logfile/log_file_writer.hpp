#pragma once

// The log-file exporter's writer: takes access-log and application records off the queue, makes
// each one line in the format its block names, and appends it to the file its block names
// (resolved per record). All files are written out every 100 ms, and once more at the end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/cancellation.hpp"
#include "core/registries.hpp"
#include "modules/observability-logfile/log_file_table.hpp"
#include "types/observability/observability_queue.hpp"
#include "types/observability/released_messages.hpp"

namespace tarvex::logfile {

inline constexpr std::chrono::milliseconds kFlushPeriod{100};
// While records keep coming, how long the writer waits before it looks at the queue again.
inline constexpr std::chrono::milliseconds kBusyPoll{5};

class LogFileWriter {
  public:
    LogFileWriter(std::shared_ptr<observability::ObservabilityQueue> queue,
                  std::shared_ptr<core::CancellationToken> token,
                  core::TypedRegistriesHandle registries,
                  std::shared_ptr<LogFileSystem> fs = posix_log_file_system());

    // Runs until the token is cancelled (then takes what is still queued, flushes and returns)
    // or the queue is closed and empty.
    void run();

    // One queued message; for tests and for run().
    void handle(const observability::ObservabilityMessage& message);
    Result<void> flush() { return table_.flush_log_files(); }
    LogFileTable& table() { return table_; }

  private:
    void drain_and_flush();
    // Closes the files when a reopen was requested since the last look.
    void reopen_when_requested();
    void take(observability::ObservabilityMessage&& message);
    // A failed periodic flush (a full disk fails every one): reported the first time, then at
    // most once a reminder period with the number of failures since.
    void flush_failed(const Error& error, std::chrono::steady_clock::time_point now);

    std::shared_ptr<observability::ObservabilityQueue> queue_;
    std::shared_ptr<core::CancellationToken> token_;
    core::TypedRegistriesHandle registries_;
    LogFileTable table_;
    observability::ReleasedMessages released_;
    // The line being written, kept from record to record.
    std::string line_;
    std::uint64_t reopen_requests_seen_;
    std::uint64_t flush_failures_ = 0;  // since the last report
    std::optional<std::chrono::steady_clock::time_point> flush_failure_reported_;
};

}  // namespace tarvex::logfile
