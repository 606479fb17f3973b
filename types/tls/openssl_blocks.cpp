#include "types/tls/openssl_blocks.hpp"

#include <malloc.h>

#include <cstdlib>

#include <openssl/crypto.h>

namespace tarvex::tls::openssl_blocks {

namespace {

struct Shelves {
    void* blocks[class_count][shelf_depth];
    unsigned char count[class_count];
    bool registered;
    bool closed;
};

// Constant-initialized and without a destructor, so reaching it costs no guard.
thread_local Shelves shelves;

void empty_shelves() noexcept {
    for (unsigned c = 0; c < class_count; ++c) {
        while (shelves.count[c] != 0)
            std::free(shelves.blocks[c][--shelves.count[c]]);
    }
}

// Touched once per thread, at its first shelved block: empties the shelves at thread exit and
// closes them to blocks freed later in the exit.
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

void* crypto_malloc(std::size_t size, const char*, int) {
    return take(size);
}

void* crypto_realloc(void* p, std::size_t size, const char*, int) {
    return resize(p, size);
}

void crypto_free(void* p, const char*, int) {
    give(p);
}

}  // namespace

void* take(std::size_t size) noexcept {
    if (size > largest_request)
        return std::malloc(size);
    const unsigned c = size == 0 ? 1 : static_cast<unsigned>((size + class_step - 1) / class_step);
    if (shelves.count[c] != 0)
        return shelves.blocks[c][--shelves.count[c]];
    // Allocated at the class's full size, so that it can serve the whole class later.
    return std::malloc(c * class_step);
}

void give(void* p) noexcept {
    if (p == nullptr)
        return;
    const std::size_t usable = malloc_usable_size(p);
    const unsigned c = static_cast<unsigned>(usable / class_step);
    if (c == 0 || c >= class_count || shelves.count[c] == shelf_depth || shelves.closed) {
        std::free(p);
        return;
    }
    if (!shelves.registered) [[unlikely]]
        register_thread_end();
    shelves.blocks[c][shelves.count[c]++] = p;
}

void* resize(void* p, std::size_t size) noexcept {
    if (p == nullptr)
        return take(size);
    // As OpenSSL's own: a resize to nothing frees the block.
    if (size == 0) {
        give(p);
        return nullptr;
    }
    return std::realloc(p, size);
}

std::size_t shelved() noexcept {
    std::size_t total = 0;
    for (unsigned c = 0; c < class_count; ++c)
        total += shelves.count[c];
    return total;
}

void release() noexcept {
    empty_shelves();
}

bool install() noexcept {
    return CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) == 1;
}

}  // namespace tarvex::tls::openssl_blocks
