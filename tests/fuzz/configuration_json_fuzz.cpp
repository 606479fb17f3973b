// Any byte sequence either reads into a configuration or fails with a located message; what
// reads must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/configuration_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = tarvex::core::read_configuration_json(text);
    if (!config)
        return 0;
    auto again =
        tarvex::core::read_configuration_json(tarvex::core::write_configuration_json(*config));
    if (!again || !(*again == *config))
        std::abort();
    return 0;
}
