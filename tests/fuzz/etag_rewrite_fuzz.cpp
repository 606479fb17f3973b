// Entity tags come from upstreams: the tag of a coded body is the same tag with the suffix
// inside its quotes, or nothing when the value is no entity tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/http-compression/stages/compression_headers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view suffix = "-dynamic-br";
    auto tagged = tarvex::http_compression::coded_entity_tag(text, suffix);
    if (!tagged)
        return 0;
    const std::string_view out = *tagged;
    if (out.size() != text.size() + suffix.size() || out.back() != '"' ||
        out.substr(out.size() - 1 - suffix.size(), suffix.size()) != suffix ||
        out.substr(0, out.size() - 1 - suffix.size()) != text.substr(0, text.size() - 1))
        std::abort();
    if (!tarvex::http::is_writable_header_value(out))
        std::abort();
    return 0;
}
