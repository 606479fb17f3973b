#pragma once

#include <cstdint>
#include <vector>

#include "core/result.hpp"

namespace tarvex::platform {

// Highest CPU index the runtime plans with: the affinity mask is read as 64 bits.
inline constexpr unsigned max_planned_cpu = 63;

// The CPUs (indices 0 to 63, ascending) that the process may run on, or the
// operating system's error when the set cannot be read.
Result<std::vector<unsigned>> process_cpu_set();

// The number of processors the system reports as online, at least 1.
unsigned processor_count();

// Restricts the calling thread to the single CPU `cpu`. Returns false when the
// system refuses (a CPU outside the process's cgroup, for example).
bool pin_current_thread(unsigned cpu);

// Restricts the calling thread to the CPUs in `cpus`. Returns false when the set is empty or
// the system refuses.
bool restrict_current_thread(const std::vector<unsigned>& cpus);

// Lets the calling thread run on every CPU of the process again (a thread started by a pinned
// thread inherits its single CPU). Returns false when the system refuses.
bool unpin_current_thread();

// Names the calling thread. Linux keeps at most 15 bytes; longer names are cut.
void set_current_thread_name(const char* name);

}  // namespace tarvex::platform
