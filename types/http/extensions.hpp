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

#include "types/http/recycled_block.hpp"

namespace tarvex::http {

namespace detail {
// One object per type; its address is the type's key (no RTTI needed, stable across libraries).
template <typename T>
inline constexpr char extension_key = 0;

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
