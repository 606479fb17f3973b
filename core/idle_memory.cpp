/*
 * Keeps one process-wide function pointer in an atomic; installing replaces it, and releasing
 * calls it unless it is null.
 */
#include "core/idle_memory.hpp"

#include <atomic>

namespace tarvex::core {

namespace {
std::atomic<IdleMemoryRelease> installed{nullptr};
}

void set_idle_memory_release(IdleMemoryRelease release) noexcept {
    installed.store(release, std::memory_order_release);
}

void release_idle_memory() noexcept {
    // Loaded once, so the pointer tested is the one called.
    if (IdleMemoryRelease release = installed.load(std::memory_order_acquire))
        release();
}

}  // namespace tarvex::core
