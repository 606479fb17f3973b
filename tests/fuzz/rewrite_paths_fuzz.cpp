// Rewritten URLs come from request paths and queries: slash collapsing leaves no "//" and never
// grows the text; dot-segment removal gives a path without "." or ".." segments that is stable
// when applied again, or refuses a path that climbs above "/".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/http-rewrite/url_paths.hpp"

namespace {
bool has_dot_segment(std::string_view path) {
    std::size_t begin = 1;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view segment = path.substr(begin, end - begin);
        if (segment == "." || segment == "..") {
            return true;
        }
        begin = end + 1;
    }
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string url(reinterpret_cast<const char*>(data), size);
    std::string collapsed = url;
    tarvex::http_rewrite::collapse_slashes(collapsed);
    if (collapsed.size() > url.size() || collapsed.find("//") != std::string::npos) {
        std::abort();
    }
    url.insert(url.begin(), '/');
    auto clean = tarvex::http_rewrite::remove_dot_segments(url);
    if (!clean) {
        return 0;
    }
    const std::string_view path = std::string_view(*clean).substr(0, clean->find('?'));
    if (path.empty() || path.front() != '/' || has_dot_segment(path)) {
        std::abort();
    }
    auto again = tarvex::http_rewrite::remove_dot_segments(*clean);
    if (!again || *again != *clean) {
        std::abort();
    }
    return 0;
}
