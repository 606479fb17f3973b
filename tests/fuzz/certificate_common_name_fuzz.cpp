// A client's certificate is the client's bytes: the common name read from it for mtls.cn goes
// into headers and logs, so it is either absent or made of PrintableString characters alone
// (never a line break or a control), and any bytes that are no certificate give none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "types/http/request_variables.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto name = tarvex::http::certificate_common_name(std::span<const std::uint8_t>(data, size));
    if (!name)
        return 0;
    constexpr std::string_view punctuation = " '()+,-./:=?";
    for (char c : *name) {
        const bool alnum =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && punctuation.find(c) == std::string_view::npos)
            std::abort();
    }
    return 0;
}
