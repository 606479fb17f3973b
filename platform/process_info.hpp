#pragma once

// The figures of this process that the process metrics report: CPU time split into user and
// system time, resident and virtual memory size, and the number of processors online.

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

namespace tarvex::platform {

struct ProcessTimes {
    double user_seconds = 0;
    double system_seconds = 0;
};

struct ProcessMemory {
    std::int64_t resident_bytes = 0;
    std::int64_t virtual_bytes = 0;
};

// getrusage(RUSAGE_SELF); the error text names the call.
tl::expected<ProcessTimes, std::string> process_times();

// /proc/self/statm (pages times the page size); the error text names the file.
tl::expected<ProcessMemory, std::string> process_memory();

// Parses the first two fields of a statm text (size and resident, in pages).
tl::expected<ProcessMemory, std::string> parse_statm(std::string_view text, long page_size);

// sysconf(_SC_NPROCESSORS_ONLN), at least 1.
unsigned online_processor_count();

}  // namespace tarvex::platform
