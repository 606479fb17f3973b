// The strict-DNS URL reader and the local-host test: any text gives a parse or none.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/http-proxy/selection/backend.hpp"
#include "modules/http-proxy/selection/dns_resolution.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvex::http_proxy::selection;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)is_local_upstream_host(text);
    if (auto url = parse_strict_dns_url(text)) {
        if (url->host.size() > text.size() || url->path.size() > text.size())
            std::abort();
        if (!text.starts_with("http://") && !text.starts_with("https://"))
            std::abort();
    }
    return 0;
}
