// Record values are outside input: whatever bytes a string holds, the JSON log format writes a
// string that a JSON parser reads back, to the same text when the bytes were UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "modules/logformat-json/json_writer.hpp"
#include "types/observability/log_formatter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string out;
    tarvex::logformat_json::append_json_string(out, text);
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(out, ec);
    if (ec || !value.is_string())
        std::abort();
    if (tarvex::observability::is_valid_utf8(text) && value.as_string() != text)
        std::abort();
    for (unsigned char c : out)
        if (c < 0x20)
            std::abort();
    return 0;
}
