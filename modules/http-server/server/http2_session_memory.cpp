#include "modules/http-server/server/http2_session_memory.hpp"

#include <malloc.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/thread_memory.hpp"

namespace tarvex::http_server {

namespace {

// nghttp2's own blocks come and go with every stream: its record of the stream, the frames it
// queues (a response's HEADERS with the copy of its fields, each DATA frame) and the buffers of
// received fields. They are small and of a few sizes, so freed blocks are kept per thread, by
// size class, for the next streams of the thread's connections. A block freed on another thread
// joins that thread's spares, which is as good; a thread gone quiet lets go of them. Under the
// address sanitizer every block goes back, so that a use after free is still caught.
//
// nghttp2 frees a block without its size: the allocator tells it (malloc_usable_size), so a
// block carries nothing of ours. A header of our own cost 16 bytes on every block and, with the
// classes 64 bytes apart, often moved a block into the next class: memory that every connection
// holds for its whole life in the blocks it keeps while idle (the entries of its header tables,
// the session's own records).
constexpr std::size_t granule = 64;
constexpr std::size_t classes = 16;  // blocks of up to 1 KiB
// Per class: most of what a busy thread's streams in flight hold at once (a dozen connections
// of 32 streams each open a few hundred). The blocks kept are ones that were in use at the
// peak, and they go back once the thread goes quiet.
constexpr std::size_t kept = 256;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool recycles = false;
#else
constexpr bool recycles = true;
#endif

constexpr std::size_t class_bytes(std::size_t c) noexcept {
    return (c + 1) * granule;
}

// The class a request of `size` bytes is served from (`classes` and above: none).
constexpr std::size_t class_of_request(std::size_t size) noexcept {
    return size == 0 ? 0 : (size - 1) / granule;
}

// The largest class a block of `usable` bytes can serve; the allocator may round a block up
// past the class it was made for, which only makes it fit a larger one.
constexpr std::size_t class_of_block(std::size_t usable) noexcept {
    return usable < granule ? classes : usable / granule - 1;
}

struct Spares {
    std::array<std::array<void*, kept>, classes> blocks;
    std::array<std::size_t, classes> count{};

    Spares() = default;
    Spares(const Spares&) = delete;
    Spares& operator=(const Spares&) = delete;
    ~Spares() { drop(); }

    void drop() noexcept {
        for (std::size_t c = 0; c < classes; ++c) {
            while (count[c] > 0)
                std::free(blocks[c][--count[c]]);
        }
    }
    std::size_t total() const noexcept {
        std::size_t n = 0;
        for (std::size_t c : count)
            n += c;
        return n;
    }
};

Spares& spares() noexcept {
    thread_local Spares spare;
    return spare;
}

const bool spares_released = [] {
    core::add_quiet_thread_release(release_http2_session_memory);
    return true;
}();

void* session_malloc(std::size_t size, void*) noexcept {
    const std::size_t c = class_of_request(size);
    if (c >= classes)
        return std::malloc(size);
    if (recycles) {
        Spares& spare = spares();
        if (spare.count[c] > 0)
            return spare.blocks[c][--spare.count[c]];
    }
    return std::malloc(class_bytes(c));
}

void session_free(void* ptr, void*) noexcept {
    if (ptr == nullptr)
        return;
    if (recycles) {
        const std::size_t c = class_of_block(::malloc_usable_size(ptr));
        if (c < classes) {
            Spares& spare = spares();
            if (spare.count[c] < kept) {
                spare.blocks[c][spare.count[c]++] = ptr;
                return;
            }
        }
    }
    std::free(ptr);
}

void* session_calloc(std::size_t n, std::size_t size, void* user) noexcept {
    if (size != 0 && n > std::numeric_limits<std::size_t>::max() / size)
        return nullptr;
    void* ptr = session_malloc(n * size, user);
    if (ptr != nullptr)
        std::memset(ptr, 0, n * size);
    return ptr;
}

void* session_realloc(void* ptr, std::size_t size, void* user) noexcept {
    if (ptr == nullptr)
        return session_malloc(size, user);
    if (size == 0) {
        session_free(ptr, user);
        return nullptr;
    }
    const std::size_t usable = ::malloc_usable_size(ptr);
    if (size <= usable)
        return ptr;  // the block has the room
    void* grown = session_malloc(size, user);
    if (grown == nullptr)
        return nullptr;
    std::memcpy(grown, ptr, usable);
    session_free(ptr, user);
    return grown;
}

}  // namespace

void* http2_session_malloc(std::size_t size) noexcept {
    return session_malloc(size, nullptr);
}
void http2_session_free(void* ptr) noexcept {
    session_free(ptr, nullptr);
}
void* http2_session_calloc(std::size_t n, std::size_t size) noexcept {
    return session_calloc(n, size, nullptr);
}
void* http2_session_realloc(void* ptr, std::size_t size) noexcept {
    return session_realloc(ptr, size, nullptr);
}

nghttp2_mem* http2_session_memory() noexcept {
    (void)spares_released;
    static nghttp2_mem mem{nullptr, &session_malloc, &session_free, &session_calloc,
                           &session_realloc};
    return &mem;
}

std::size_t http2_session_memory_spares() noexcept {
    return spares().total();
}

void release_http2_session_memory() noexcept {
    spares().drop();
}

}  // namespace tarvex::http_server
