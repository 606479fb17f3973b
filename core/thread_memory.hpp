#pragma once

// How a loop thread's memory is laid out and given back, through the program's allocator.
//
// The allocator keeps the memory a thread freed for that thread's next allocations, and only
// hands it back to the system while the thread keeps allocating. A loop that served a burst of
// connections and then only holds idle ones would keep the burst's memory resident for as long
// as it stays quiet; and what little each idle connection keeps would pin, block by block, the
// pages the burst's short-lived objects shared with it. So objects that live as long as a
// connection are allocated apart (LongLivedAllocations), and a quiet thread gives its free
// memory back (release_idle_memory).
//
// The program installs its allocator's hooks once at start; without them (sanitizer builds),
// both do nothing.

namespace tarvex::core {

struct ThreadMemoryHooks {
    // Hands the calling thread's free memory back to the system.
    void (*release_idle)() noexcept = nullptr;
    // Makes the calling thread allocate apart until leave_long_lived gets what this returned.
    void* (*enter_long_lived)() noexcept = nullptr;
    void (*leave_long_lived)(void* previous) noexcept = nullptr;
};

// Before any thread serves.
void install_thread_memory_hooks(const ThreadMemoryHooks& hooks) noexcept;

// Hands the calling thread's free memory back to the system. Costs a walk over the thread's
// heap: for a thread that has gone quiet, never per request.
void release_idle_memory() noexcept;

// While it lives, what the calling thread allocates is kept apart from its short-lived objects:
// for objects that live as long as a connection. It must not span a suspension.
class LongLivedAllocations {
  public:
    LongLivedAllocations() noexcept;
    ~LongLivedAllocations();
    LongLivedAllocations(const LongLivedAllocations&) = delete;
    LongLivedAllocations& operator=(const LongLivedAllocations&) = delete;

  private:
    void* previous_ = nullptr;
};

}  // namespace tarvex::core
