#pragma once

// A map keyed by type: at most one value of each type, owned by the map. Request handling keeps
// the request's trace identity, client certificates, span attributes and log fields here, and
// modules may keep their own per-request state under types of their own. A request holds a few
// entries, so a short list searched linearly beats any hash table, and the list lives inside the
// map: a request's first entry costs no allocation for the list itself.

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>

namespace tarvex::http {

namespace detail {
// One object per type; its address is the type's key (no RTTI needed, stable across libraries).
template <typename T>
inline constexpr char extension_key = 0;

// The storage of objects of type T, with freed blocks kept per thread for the next objects: a
// request makes its context and its trace identity once each and lets go of them soon after, so
// that most of them cost no trip to the allocator. A connection that carries many requests at
// once (HTTP/2, HTTP/3) holds a batch of them alive together, so many blocks are kept, not one.
// A thread that ends hands its blocks back. Sanitized builds allocate every object, so that a
// use after free is still seen.
template <typename T>
class RecycledBlock {
  public:
    // As many as the HTTP/2 driver keeps stream states: a few connections' worth of concurrent
    // streams.
    static constexpr std::size_t kept = 128;

    static void* take(std::size_t size) {
#if !defined(__SANITIZE_ADDRESS__)
        if (size == sizeof(T) && slot.count > 0) {
            return slot.blocks[--slot.count];
        }
#endif
        return ::operator new(size);
    }
    static void give(void* block, std::size_t size) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
        if (size == sizeof(T) && slot.count < kept && !slot.closed) {
            if (!slot.registered) [[unlikely]] {
                register_thread_end();
            }
            slot.blocks[slot.count++] = block;
            return;
        }
#endif
        ::operator delete(block, size);
    }

  private:
    // Constant-initialized and without a destructor, so reaching it costs no guard.
    struct Slot {
        void* blocks[kept] = {};
        std::size_t count = 0;
        bool registered = false;
        bool closed = false;
    };
    static inline thread_local Slot slot;

    struct ThreadEnd {
        ~ThreadEnd() {
            slot.closed = true;
            while (slot.count > 0) {
                ::operator delete(slot.blocks[--slot.count], sizeof(T));
            }
        }
    };
    [[gnu::noinline]] static void register_thread_end() {
        thread_local ThreadEnd end;
        (void)end;
        slot.registered = true;
    }
};
}  // namespace detail

class Extensions {
  public:
    Extensions() = default;
    Extensions(Extensions&&) noexcept = default;
    Extensions& operator=(Extensions&&) noexcept = default;
    Extensions(const Extensions&) = delete;
    Extensions& operator=(const Extensions&) = delete;

    template <typename T>
    T* get() noexcept {
        Slot* slot = find(key<T>());
        return slot ? &static_cast<Holder<T>*>(slot->value.get())->value : nullptr;
    }
    template <typename T>
    const T* get() const noexcept {
        return const_cast<Extensions*>(this)->get<T>();
    }
    template <typename T>
    bool contains() const noexcept {
        return get<T>() != nullptr;
    }

    // Stores the value, replacing one of the same type.
    template <typename T>
    std::decay_t<T>& insert(T&& value) {
        using V = std::decay_t<T>;
        if (V* existing = get<V>()) {
            *existing = std::forward<T>(value);
            return *existing;
        }
        auto holder = std::make_unique<Holder<V>>(std::forward<T>(value));
        V& ref = holder->value;
        slots_.push_back(Slot{key<V>(), std::move(holder)});
        return ref;
    }

    // The stored value of the type, or a default-constructed one stored now.
    template <typename T>
    T& get_or_insert() {
        if (T* existing = get<T>()) {
            return *existing;
        }
        return insert(T{});
    }

    // Takes the value out of the map.
    template <typename T>
    std::optional<T> remove() {
        for (auto it = slots_.begin(); it != slots_.end(); ++it) {
            if (it->key == key<T>()) {
                std::optional<T> out(std::move(static_cast<Holder<T>*>(it->value.get())->value));
                slots_.erase(it);
                return out;
            }
        }
        return std::nullopt;
    }

    std::size_t size() const noexcept { return slots_.size(); }
    bool empty() const noexcept { return slots_.empty(); }
    void clear() noexcept { slots_.clear(); }

  private:
    struct HolderBase {
        virtual ~HolderBase() = default;
    };
    template <typename T>
    struct Holder final : HolderBase {
        template <typename U>
        explicit Holder(U&& v) : value(std::forward<U>(v)) {}
        T value;

        static void* operator new(std::size_t size) {
            return detail::RecycledBlock<Holder>::take(size);
        }
        static void operator delete(void* block, std::size_t size) noexcept {
            detail::RecycledBlock<Holder>::give(block, size);
        }
    };
    struct Slot {
        const void* key;
        std::unique_ptr<HolderBase> value;
    };

    template <typename T>
    static const void* key() noexcept {
        return &detail::extension_key<std::remove_cv_t<T>>;
    }
    Slot* find(const void* k) noexcept {
        for (Slot& slot : slots_) {
            if (slot.key == k) {
                return &slot;
            }
        }
        return nullptr;
    }

    // Room for the handful of entries a request collects; more spill to the heap.
    boost::container::small_vector<Slot, 6> slots_;
};

}  // namespace tarvex::http
