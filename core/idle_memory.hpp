#pragma once

// Giving a quiet thread's free memory back to the system.
//
// The allocator keeps the memory a thread freed for that thread's next allocations, and only
// hands it back to the system while the thread keeps allocating. A loop that served a burst of
// connections and then only holds idle ones would otherwise keep the burst's memory resident
// for as long as it stays quiet. The program installs its allocator's collection once at start;
// without one (sanitizer builds), nothing is done.

namespace tarvex::core {

using IdleMemoryRelease = void (*)() noexcept;

// Installs what release_idle_memory calls; before any thread serves.
void set_idle_memory_release(IdleMemoryRelease release) noexcept;

// Hands the calling thread's free memory back to the system. Costs a walk over the thread's
// heap: for a thread that has gone quiet, never per request.
void release_idle_memory() noexcept;

}  // namespace tarvex::core
