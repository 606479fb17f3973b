// The raw DNS answer reader: any bytes give an answer or an error, never a read past the
// message or an endless name loop; what it accepts holds sane records.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/http-proxy/selection/dns_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvex::http_proxy::selection;
    auto answer = parse_dns_answer(std::string_view(reinterpret_cast<const char*>(data), size));
    if (answer) {
        for (const DnsRecord& r : answer->records) {
            if (r.ttl > 0x7FFFFFFF)
                std::abort();
            if (r.type == 33 && std::get<SrvRecord>(r.data).target.size() > 255)
                std::abort();
        }
    }
    return 0;
}
