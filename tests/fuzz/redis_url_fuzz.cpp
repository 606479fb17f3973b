// Redis URLs come from configuration: any text gives connection settings or an error, and
// accepted settings are always usable (a host, a port, a database number of zero or more).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/http-ratelimit/backends/redis/redis_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto info = tarvex::http_ratelimit::parse_redis_url(text);
    if (!info) {
        if (info.error().message().empty()) {
            std::abort();
        }
        return 0;
    }
    if (info->host.empty() || info->database < 0 || info->host == "0.0.0.0") {
        std::abort();
    }
    return 0;
}
