// The on-demand name list is read back from a cache folder other processes share: any bytes
// give a list or an error, and a list that was read writes back to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/tls-acme/on_demand.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvex::tls_acme;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto names = parse_name_list(text)) {
        auto again = parse_name_list(write_name_list(*names));
        if (!again || *again != *names) {
            std::abort();
        }
    }
    return 0;
}
