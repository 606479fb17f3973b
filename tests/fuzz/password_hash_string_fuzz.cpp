// Hash strings come from configuration files and from per-request interpolation: any text
// must parse or be refused, never crash, and a parsed string must format back to a string
// that parses to the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/password_hash_string.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvex::platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_password_hash_string(text);
    if (!parsed) {
        return 0;
    }
    if (parsed->iterations == 0 || parsed->salt.empty() || parsed->key.empty()) {
        std::abort();
    }
    const std::string canonical =
        format_password_hash_string(parsed->digest, parsed->iterations, parsed->salt, parsed->key);
    auto again = parse_password_hash_string(canonical);
    if (!again || again->digest != parsed->digest || again->iterations != parsed->iterations ||
        again->salt != parsed->salt || again->key != parsed->key) {
        std::abort();
    }
    return 0;
}
