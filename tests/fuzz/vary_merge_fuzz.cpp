// Vary lines come from upstreams: whatever they hold, the merges for Accept-Encoding and Origin
// end with a Vary that names what they add (unless the line was left alone as unreadable), and
// never lose another field's line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/http-compression/stages/compression_headers.hpp"
#include "modules/http-headers/stages/cors.hpp"

namespace {

bool names(std::string_view value, std::string_view token) {
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos)
            comma = value.size();
        std::string_view piece = value.substr(start, comma - start);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
            piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
            piece.remove_suffix(1);
        if (tarvex::http::iequals(piece, token))
            return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    tarvex::http::HeaderMap headers;
    headers.append("content-type", "text/html");
    std::size_t start = 0;
    while (start < text.size() && headers.size() < 16) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        headers.append("Vary", std::string(text.substr(start, end - start)));
        start = end + 1;
    }
    tarvex::http::HeaderMap coded = headers;
    tarvex::http_compression::add_vary_accept_encoding(coded);
    const auto first = coded.find("vary");
    if (!first || (tarvex::http::is_text_header_value(*first) && !names(*first, "accept-encoding")))
        std::abort();
    if (coded.size() != headers.size() + (headers.count("vary") == 0 ? 1 : 0))
        std::abort();

    const std::size_t lines = headers.count("vary");
    tarvex::http_headers::merge_vary_origin(headers);
    bool named = false;
    headers.for_each_value("vary", [&named](std::string_view value) {
        named = named || names(value, "origin");
        return !named;
    });
    // Either some line named Origin already and all stay, or the readable tokens and Origin
    // became one line.
    const std::size_t after = headers.count("vary");
    if (!named || !headers.contains("content-type") || (after != 1 && after != lines))
        std::abort();
    return 0;
}
