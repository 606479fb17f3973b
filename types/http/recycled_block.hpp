#pragma once

#include <cstddef>
#include <new>

namespace tarvex::http::detail {

// A thread's kept items of one kind for its next objects, handed to `Release` when the thread
// ends (a block kept after that is released at once by its owner).
template <typename Item, std::size_t Kept, typename Release>
class ThreadKept {
  public:
    // Whether an item was kept; then `out` holds it.
    static bool take(Item& out) noexcept {
        if (slot.count == 0)
            return false;
        out = slot.items[--slot.count];
        return true;
    }
    // Whether the thread keeps `item`; otherwise its owner releases it.
    static bool keep(const Item& item) noexcept {
        if (slot.count >= Kept || slot.closed)
            return false;
        if (!slot.registered) [[unlikely]] {
            register_thread_end();
        }
        slot.items[slot.count++] = item;
        return true;
    }

  private:
    // Constant-initialized and without a destructor, so reaching it costs no guard.
    struct Slot {
        Item items[Kept] = {};
        std::size_t count = 0;
        bool registered = false;
        bool closed = false;
    };
    static inline thread_local Slot slot;

    struct ThreadEnd {
        ~ThreadEnd() {
            slot.closed = true;
            while (slot.count > 0) {
                Release{}(slot.items[--slot.count]);
            }
        }
    };
    [[gnu::noinline]] static void register_thread_end() {
        thread_local ThreadEnd end;
        (void)end;
        slot.registered = true;
    }
};

// The storage of objects of type T, with freed blocks kept per thread for the next objects: a
// request makes its context and its trace identity once each and lets go of them soon after, so
// that most of them cost no trip to the allocator. A connection that carries many requests at
// once (HTTP/2, HTTP/3) holds a batch of them alive together, so many blocks are kept, not one.
// A thread that ends hands its blocks back. Sanitized builds allocate every object, so that a
// use after free is still seen.
template <typename T, std::size_t Kept = 128>
class RecycledBlock {
  public:
    // By default as many as the HTTP/2 driver keeps stream states: a few connections' worth of
    // concurrent streams.
    static constexpr std::size_t kept = Kept;

    static void* take(std::size_t size) {
#if !defined(__SANITIZE_ADDRESS__)
        void* block = nullptr;
        if (size == sizeof(T) && Blocks::take(block)) {
            return block;
        }
#endif
        return ::operator new(size);
    }
    static void give(void* block, std::size_t size) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
        if (size == sizeof(T) && Blocks::keep(block)) {
            return;
        }
#endif
        ::operator delete(block, size);
    }

  private:
    struct Release {
        void operator()(void* block) const noexcept { ::operator delete(block, sizeof(T)); }
    };
    using Blocks = ThreadKept<void*, kept, Release>;
};

// An allocator over RecycledBlock, for shared objects made with std::allocate_shared that a
// thread makes and lets go of often (the control block and the object are one block).
template <typename T, std::size_t Kept = 128>
struct RecyclingAllocator {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = RecyclingAllocator<U, Kept>;
    };
    RecyclingAllocator() = default;
    template <typename U>
    RecyclingAllocator(const RecyclingAllocator<U, Kept>&) noexcept {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(RecycledBlock<T, Kept>::take(n * sizeof(T)));
    }
    void deallocate(T* block, std::size_t n) noexcept {
        RecycledBlock<T, Kept>::give(block, n * sizeof(T));
    }
    template <typename U>
    bool operator==(const RecyclingAllocator<U, Kept>&) const noexcept {
        return true;
    }
};

}  // namespace tarvex::http::detail
