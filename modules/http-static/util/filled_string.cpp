// Compiled as C++23 (see CMakeLists.txt): std::string::resize_and_overwrite is what makes room
// without writing to it, and nothing older offers that. Only std::string crosses this file's
// boundary, whose layout does not depend on the language version.

#include "modules/http-static/util/filled_string.hpp"

namespace tarvex::http_static::detail {

std::string filled_string(std::size_t size, FillBytes fill, void* state) {
    std::string out;
    // The room offered is `size` itself: this library's resize_and_overwrite may pass on the
    // larger capacity it grew the string to.
    out.resize_and_overwrite(size, [&](char* data, std::size_t) noexcept {
        const std::size_t written = fill(data, size, state);
        return written < size ? written : size;
    });
    return out;
}

}  // namespace tarvex::http_static::detail
