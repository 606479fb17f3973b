#pragma once

// The server's allocation functions for OpenSSL: a small per-thread shelf of freed blocks of
// up to 1 KiB in front of malloc.
//
// A TLS handshake makes about a thousand small, short-lived allocations in OpenSSL (parameter
// arrays, digest and cipher contexts, big numbers). An allocator that serves each size from a
// page's free list in address order, and gives a freed block back only once that list runs
// dry, hands out a block that has long left the CPU caches: at that rate, the cache misses cost
// a handshake more time than its allocations take instructions. The shelf hands out the block
// of the size class that was freed last, which the handshake touched a moment ago.
//
// The shelf keeps at most `shelf_depth` blocks per class; a thread that ends gives its blocks
// back. Every block is a block of malloc, so memory OpenSSL got before the functions were
// installed, or gets from another thread's shelf, may be freed through either.

#include <cstddef>

namespace tarvex::tls::openssl_blocks {

inline constexpr std::size_t class_step = 16;
inline constexpr std::size_t largest_request = 1024;
inline constexpr unsigned class_count = largest_request / class_step + 1;  // class 0 unused
inline constexpr unsigned shelf_depth = 8;

// A block of at least `size` bytes: the last shelved block of its class, or a new one of the
// class's full size.
void* take(std::size_t size) noexcept;
// Shelves `p` in the largest class its usable size serves, or frees it when that shelf is full
// or the block is larger than any class.
void give(void* p) noexcept;
// `p` resized to `size`, its contents kept as realloc does.
void* resize(void* p, std::size_t size) noexcept;
// Blocks on the calling thread's shelf.
std::size_t shelved() noexcept;
// Frees every block on the calling thread's shelf.
void release() noexcept;

// Makes OpenSSL allocate through the shelf; false when OpenSSL has allocated before (it then
// keeps allocating through malloc). Called first thing in the server's main.
bool install() noexcept;

}  // namespace tarvex::tls::openssl_blocks
