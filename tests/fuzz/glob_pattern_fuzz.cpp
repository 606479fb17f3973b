// The include pattern check and the name matcher take any bytes: an error or an answer,
// never a crash or a hang. The input is a pattern, a NUL, and a name.
#include <cstdint>
#include <string_view>

#include "utils/kdl2tarvex/glob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view pattern = input.substr(0, split);
    const std::string_view name = split == std::string_view::npos ? "" : input.substr(split + 1);
    if (!tarvex::kdl2tarvex::check_glob_pattern(pattern)) {
        return 0;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = pattern.find('/', start);
        (void)tarvex::kdl2tarvex::glob_component_matches(pattern.substr(start, slash - start),
                                                         name);
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return 0;
}
