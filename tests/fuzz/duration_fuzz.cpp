// Durations come straight from configuration files: any text must give a duration or an
// error naming the text, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = tarvex::core::parse_duration(text);
    if (parsed) {
        if (parsed->count() < 0) {
            std::abort();
        }
    } else if (parsed.error().message().rfind("Invalid ", 0) != 0) {
        std::abort();
    }
    return 0;
}
