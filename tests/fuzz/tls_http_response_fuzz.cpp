/*
 * Passes the whole input to the response parser and discards the result, so only abnormal
 * termination fails a run.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "modules/tls-http/tls_http_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tarvex::tls_http::parse_tls_http_response(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
