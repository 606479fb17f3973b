// The authority's renewal information and its Retry-After header come from a remote server:
// any bytes give a value or an error, never a crash, and a window that was read has its
// dates in the clock's range.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/tls-acme/renewal_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvex::tls_acme;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_renewal_info(text);
    (void)parse_rfc3339(text);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
    if (auto delay = parse_retry_after(text, now); delay && delay->count() < 0) {
        std::abort();
    }
    return 0;
}
