// Authorization values come straight from clients: any bytes must give credentials or none,
// never a crash, and what is accepted must encode back to the same payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/http-basicauth/util/basic_credentials.hpp"
#include "platform/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    auto credentials = tarvex::http_basicauth::parse_basic_credentials(value);
    if (credentials) {
        const std::string joined = credentials->user + ":" + credentials->password;
        const std::string encoded = tarvex::platform::encode_base64(
            {reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()}, true);
        // Canonical Base64 only: the payload is exactly the encoding of what it decoded to.
        if (value.find(encoded) == std::string_view::npos ||
            credentials->user.find(':') != std::string::npos) {
            std::abort();
        }
    }
    const std::string escaped = tarvex::http_basicauth::escape_for_log(value);
    for (char c : escaped) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            std::abort();
        }
    }
    return 0;
}
