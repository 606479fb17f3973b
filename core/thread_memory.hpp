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

#include <cstddef>
#include <new>

#include <boost/asio/any_io_executor.hpp>

namespace tarvex::core {

struct ThreadMemoryHooks {
    // Hands the calling thread's free memory back to the system.
    void (*release_idle)() noexcept = nullptr;
    // Makes the calling thread allocate apart until leave_long_lived gets what this returned.
    void* (*enter_long_lived)() noexcept = nullptr;
    void (*leave_long_lived)(void* previous) noexcept = nullptr;
    // Allocates one long-lived object apart (freed by operator delete); null when out of memory.
    void* (*allocate_long_lived)(std::size_t size) noexcept = nullptr;
};

// Before any thread serves.
void install_thread_memory_hooks(const ThreadMemoryHooks& hooks) noexcept;

// Hands the calling thread's free memory back to the system. Costs a walk over the thread's
// heap: for a thread that has gone quiet, never per request.
void release_idle_memory() noexcept;

// Adds, before any thread serves, what release_idle_memory also drops first: spares that a
// component keeps per thread for its next busy spell (buffers, recycled blocks), which a quiet
// thread would otherwise hold for as long as it stays quiet. `release` runs on the quiet thread
// and frees only that thread's spares. A few such components at most.
void add_quiet_thread_release(void (*release)() noexcept) noexcept;

// Notes that the calling thread, whose event loop `executor` runs, is serving. Once a second or
// so has passed without such a note, the loop hands the thread's free memory back
// (release_idle_memory), from a timer of its own: a load that ends leaves the memory it used with
// the system, not with a thread that has nothing left to do. Costs a flag while a note is
// pending; cheap enough for every connection and stream.
void note_thread_busy(const boost::asio::any_io_executor& executor);

// One block apart from the thread's short-lived objects, given back with operator delete.
void* allocate_long_lived(std::size_t size);

// For std::allocate_shared of an object that lives as long as a connection: cheaper than a
// LongLivedAllocations scope where the object is all there is to allocate.
template <typename T>
struct LongLivedAllocator {
    using value_type = T;
    LongLivedAllocator() noexcept = default;
    template <typename U>
    LongLivedAllocator(const LongLivedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_long_lived(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
    template <typename U>
    bool operator==(const LongLivedAllocator<U>&) const noexcept {
        return true;
    }
};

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
