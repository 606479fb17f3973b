#pragma once

// Where the primary (request) threads run, for threads that should keep off their cores.

#include <vector>

namespace tarvex::core {

// The cores the primary threads are pinned to, one each; empty before they start or when they
// are not pinned.
std::vector<unsigned> primary_thread_cores();

// Moves the calling thread off the primary threads' cores, onto the process's other cores, when
// the primary threads are pinned and leave some free: for threads that work beside request
// handling all the time (log writers). Otherwise the thread may run on every core of the
// process, even when a pinned thread started it.
void keep_current_thread_off_primary_cores();

}  // namespace tarvex::core
