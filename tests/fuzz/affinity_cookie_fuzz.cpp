// The affinity cookie reader and writer: the key found is a piece of the field, and a cookie
// written for any key is valid header text or none.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/http-proxy/selection/affinity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvex::http_proxy;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto key = selection::read_affinity_cookie(text, "tarvex_sticky")) {
        if (key->empty() || key->data() < text.data() ||
            key->data() + key->size() > text.data() + text.size())
            std::abort();
    }
    if (auto cookie = selection::build_affinity_cookie(CookieAffinity{}, text)) {
        for (char c : *cookie)
            if ((static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127)
                std::abort();
    }
    return 0;
}
