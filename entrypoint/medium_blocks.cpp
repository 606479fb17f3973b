// The program's operator new and delete: mimalloc, with a small per-thread shelf of freed
// 1–8 KiB blocks in front of it.
//
// Every request runs a few coroutines whose frames are 1.5–6 KiB, above what Asio's own
// per-thread cache keeps. In the allocator each of them took the slow path of its medium size
// bins: the frame was often the only block of its page, so freeing it retired the page and the
// next request's frame searched for one again. A freed block now waits on its thread's shelf for
// the next request of its size class. The shelf holds at most four blocks per class, and a
// thread that ends hands its blocks back.
//
// Objects that live as long as a connection come from a second heap of their thread, so that
// they fill pages of their own; a thread that has gone quiet hands its shelf and both heaps'
// free pages back to the system (core/thread_memory.hpp).

#include "entrypoint/medium_blocks.hpp"

#include "core/thread_memory.hpp"

#include <mimalloc.h>

#include <cstddef>
#include <new>

namespace {

using namespace tarvex::medium_blocks;

constexpr unsigned depth = 4;

struct Shelves {
    void* blocks[class_count][depth];
    unsigned char count[class_count];
    bool registered;
    bool closed;
};

// Constant-initialized and without a destructor, so reaching it costs no guard.
thread_local Shelves shelves;

void empty_shelves() noexcept {
    for (unsigned c = 0; c < class_count; ++c) {
        while (shelves.count[c] != 0) {
            mi_free(shelves.blocks[c][--shelves.count[c]]);
        }
    }
}

// Touched once per thread, at its first shelved block: its destructor empties the shelves at
// thread exit and closes them to blocks freed later in the exit.
struct ThreadEnd {
    ~ThreadEnd() {
        shelves.closed = true;
        empty_shelves();
    }
};

[[gnu::noinline]] void register_thread_end() noexcept {
    thread_local ThreadEnd end;
    (void)end;
    shelves.registered = true;
}

// The thread's heap of long-lived objects, made at its first use. Deleted before the allocator
// ends the thread (thread-local destructors run first): what is still allocated in it moves to
// the thread's own heap.
struct LongLivedHeap {
    mi_heap_t* heap = nullptr;
    ~LongLivedHeap() {
        if (heap != nullptr) {
            mi_heap_delete(heap);
        }
    }
};
thread_local LongLivedHeap long_lived;

mi_heap_t* long_lived_heap() noexcept {
    if (long_lived.heap == nullptr) {
        long_lived.heap = mi_heap_new();
    }
    return long_lived.heap;
}

void* enter_long_lived() noexcept {
    mi_heap_t* heap = long_lived_heap();
    return heap != nullptr ? mi_heap_set_default(heap) : nullptr;
}

void* allocate_long_lived(std::size_t size) noexcept {
    mi_heap_t* heap = long_lived_heap();
    return heap != nullptr ? mi_heap_malloc(heap, size) : mi_malloc(size);
}

void leave_long_lived(void* previous) noexcept {
    if (previous != nullptr) {
        mi_heap_set_default(static_cast<mi_heap_t*>(previous));
    }
}

void release_quiet_thread() noexcept {
    empty_shelves();
    // Forced: the allocator decommits freed pages only after a delay, checked when the thread
    // frees or allocates again, which a quiet thread does not; and it keeps emptied segments
    // for reuse.
    mi_collect(true);
    if (long_lived.heap != nullptr) {
        mi_heap_collect(long_lived.heap, true);
    }
}

const bool hooks_installed = [] {
    tarvex::core::install_thread_memory_hooks({.release_idle = release_quiet_thread,
                                               .enter_long_lived = enter_long_lived,
                                               .leave_long_lived = leave_long_lived,
                                               .allocate_long_lived = allocate_long_lived});
    return true;
}();

inline void* take(std::size_t size) noexcept {
    if (size >= smallest_request && size <= largest_request) {
        const unsigned c = class_of(size);
        if (shelves.count[c] != 0) {
            return shelves.blocks[c][--shelves.count[c]];
        }
        // Allocated at the class's full size, so that it can serve the whole class later.
        return mi_malloc(size_of_class(c));
    }
    return mi_malloc(size);
}

inline void shelve(void* p, unsigned c) noexcept {
    if (shelves.count[c] < depth && !shelves.closed) {
        if (!shelves.registered) [[unlikely]] {
            register_thread_end();
        }
        shelves.blocks[c][shelves.count[c]++] = p;
        return;
    }
    mi_free(p);
}

inline void give(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    const std::size_t usable = mi_usable_size(p);
    if (usable >= smallest_block) {
        shelve(p, class_within(usable));
    } else {
        mi_free(p);
    }
}

inline void give_sized(void* p, std::size_t size) noexcept {
    if (p != nullptr && size >= smallest_request && size <= largest_request) {
        shelve(p, class_of(size));
    } else {
        mi_free(p);
    }
}

void* take_or_throw(std::size_t size) {
    if (void* p = take(size)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return take_or_throw(size);
}
void* operator new[](std::size_t size) {
    return take_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return take(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return take(size);
}
void operator delete(void* p) noexcept {
    give(p);
}
void operator delete[](void* p) noexcept {
    give(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    give(p);
}
void operator delete(void* p, std::size_t size) noexcept {
    give_sized(p, size);
}
void operator delete[](void* p, std::size_t size) noexcept {
    give_sized(p, size);
}
