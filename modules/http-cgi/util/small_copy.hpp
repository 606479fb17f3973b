#pragma once

// Copies of the short texts that gateway variables are made of (names, addresses, ports, most
// values) without a call into the C library: a call costs more than the copy of a dozen bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvex::http_cgi {

// Copies `n` bytes between ranges that do not overlap. Up to 32 bytes as two overlapping
// halves of fixed width, which the compiler turns into plain loads and stores.
inline void copy_bytes(char* to, const char* from, std::size_t n) noexcept {
    if (n > 32) {
        std::memcpy(to, from, n);
    } else if (n > 16) {
        std::uint64_t a[2], b[2];
        std::memcpy(a, from, 16);
        std::memcpy(b, from + n - 16, 16);
        std::memcpy(to, a, 16);
        std::memcpy(to + n - 16, b, 16);
    } else if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, from, 8);
        std::memcpy(&b, from + n - 8, 8);
        std::memcpy(to, &a, 8);
        std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, from, 4);
        std::memcpy(&b, from + n - 4, 4);
        std::memcpy(to, &a, 4);
        std::memcpy(to + n - 4, &b, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

}  // namespace tarvex::http_cgi
