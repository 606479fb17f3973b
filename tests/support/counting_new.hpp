#pragma once

// Replaces the global allocation functions with ones that count, per thread, the blocks asked
// for while `counting_allocations` is set; otherwise they behave as the default ones. Include it
// in exactly one source file of a test binary: the replacements are definitions.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tarvex::testing {

inline thread_local bool counting_allocations = false;
inline thread_local std::size_t counted_allocations = 0;

}  // namespace tarvex::testing

// The replaced operators pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (tarvex::testing::counting_allocations)
        ++tarvex::testing::counted_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
// The no-throw forms too (the standard library's temporary buffers use them): a sanitizer build
// would otherwise allocate them as `new` and see them freed here with `free`.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (tarvex::testing::counting_allocations)
        ++tarvex::testing::counted_allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
