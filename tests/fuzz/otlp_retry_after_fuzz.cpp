// Retry-After values come from the receiver: a delay only for a plain decimal count of seconds
// (optionally after "+", within surrounding blanks), and then exactly that count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/observability-otlp/transport/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto seconds = tarvex::otlp::transport::parse_retry_after_value(text);
    if (!seconds)
        return 0;
    std::string_view digits = text;
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t'))
        digits.remove_prefix(1);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
        digits.remove_suffix(1);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    if (std::to_string(*seconds) != digits)
        std::abort();
    return 0;
}
