#pragma once

// Strings whose bytes are written in place by the one who fills them, without being zeroed
// first: a file chunk of 64 KiB costs about as much to clear as to read, and every byte of it
// is overwritten anyway.

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

namespace tarvex::http_static {

namespace detail {
using FillBytes = std::size_t (*)(char* data, std::size_t size, void* state) noexcept;
std::string filled_string(std::size_t size, FillBytes fill, void* state);
}  // namespace detail

// A string of at most `size` bytes: `fill(data, size)` writes the bytes and returns how many
// it wrote (no more than `size`), and the string keeps that many. `fill` must not throw.
template <typename Fill>
std::string filled_string(std::size_t size, Fill&& fill) {
    using F = std::remove_reference_t<Fill>;
    static_assert(std::is_nothrow_invocable_r_v<std::size_t, F&, char*, std::size_t>);
    return detail::filled_string(
        size,
        [](char* data, std::size_t n, void* state) noexcept -> std::size_t {
            return (*static_cast<F*>(state))(data, n);
        },
        const_cast<void*>(static_cast<const void*>(&fill)));
}

}  // namespace tarvex::http_static
