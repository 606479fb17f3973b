#include "core/thread_memory.hpp"

namespace tarvex::core {

namespace {
// Set once before the loops start and read-only after.
ThreadMemoryHooks installed;
}  // namespace

void install_thread_memory_hooks(const ThreadMemoryHooks& hooks) noexcept {
    installed = hooks;
}

void release_idle_memory() noexcept {
    if (installed.release_idle != nullptr)
        installed.release_idle();
}

void* allocate_long_lived(std::size_t size) {
    if (installed.allocate_long_lived == nullptr)
        return ::operator new(size);
    if (void* p = installed.allocate_long_lived(size))
        return p;
    throw std::bad_alloc();
}

LongLivedAllocations::LongLivedAllocations() noexcept {
    if (installed.enter_long_lived != nullptr)
        previous_ = installed.enter_long_lived();
}

LongLivedAllocations::~LongLivedAllocations() {
    if (installed.leave_long_lived != nullptr)
        installed.leave_long_lived(previous_);
}

}  // namespace tarvex::core
