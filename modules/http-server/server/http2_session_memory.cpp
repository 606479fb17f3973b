#include "modules/http-server/server/http2_session_memory.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "core/thread_memory.hpp"

namespace tarvex::http_server {

namespace {

// nghttp2's own blocks come and go with every stream: its record of the stream, the frames it
// queues (a response's HEADERS with the copy of its fields, each DATA frame) and the buffers of
// received fields. They are small and of a few sizes, so freed blocks are kept per thread, by
// size class, for the next streams of the thread's connections. nghttp2 frees a block without
// its size: a short header before each block tells its class. A block freed on another thread
// joins that thread's spares, which is as good; a thread gone quiet lets go of them. Under the
// address sanitizer every block goes back, so that a use after free is still caught.
constexpr std::size_t header = 16;  // keeps the blocks 16-byte aligned
constexpr std::size_t granule = 64;
constexpr std::size_t classes = 16;  // blocks of up to 1 KiB, header included
constexpr std::size_t big = classes;
// Per class: most of what a busy thread's streams in flight hold at once (a dozen connections
// of 32 streams each open a few hundred). The blocks kept are ones that were in use at the
// peak, and they go back once the thread goes quiet.
constexpr std::size_t kept = 256;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool recycles = false;
#else
constexpr bool recycles = true;
#endif

struct alignas(16) Header {
    std::size_t size_class;
    std::size_t size;  // the room after the header
};
static_assert(sizeof(Header) == header);

constexpr std::size_t class_bytes(std::size_t c) noexcept {
    return (c + 1) * granule;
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
                ::operator delete(blocks[c][--count[c]], class_bytes(c));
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
    const std::size_t c = (size + header - 1) / granule;
    void* block = nullptr;
    if (c < classes) {
        Spares& spare = spares();
        if (recycles && spare.count[c] > 0)
            block = spare.blocks[c][--spare.count[c]];
        else
            block = ::operator new(class_bytes(c), std::nothrow);
        if (block == nullptr)
            return nullptr;
        *static_cast<Header*>(block) = Header{c, class_bytes(c) - header};
    } else {
        if (size > std::numeric_limits<std::size_t>::max() - header)
            return nullptr;
        block = ::operator new(size + header, std::nothrow);
        if (block == nullptr)
            return nullptr;
        *static_cast<Header*>(block) = Header{big, size};
    }
    return static_cast<char*>(block) + header;
}

void session_free(void* ptr, void*) noexcept {
    if (ptr == nullptr)
        return;
    void* block = static_cast<char*>(ptr) - header;
    const Header h = *static_cast<const Header*>(block);
    if (recycles && h.size_class < classes) {
        Spares& spare = spares();
        if (spare.count[h.size_class] < kept) {
            spare.blocks[h.size_class][spare.count[h.size_class]++] = block;
            return;
        }
    }
    ::operator delete(block, h.size + header);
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
    const Header h = *reinterpret_cast<const Header*>(static_cast<char*>(ptr) - header);
    if (size <= h.size)
        return ptr;  // the block's class has the room
    void* grown = session_malloc(size, user);
    if (grown == nullptr)
        return nullptr;
    std::memcpy(grown, ptr, h.size);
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
