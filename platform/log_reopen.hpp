#pragma once

// Requests to reopen log files at their paths, as log rotation asks for with SIGUSR1 after it
// renamed them: the signal side counts a request, every writer of log files compares the count
// with the one it last saw and, when it grew, closes its files so that the next line opens the
// file at its path again.

#include <cstdint>

namespace tarvex::platform {

void request_log_reopen() noexcept;

// How many reopen requests the process has received so far.
std::uint64_t log_reopen_requests() noexcept;

}  // namespace tarvex::platform
