/*
 * Serialises a gateway environment into the SCGI request head, with CONTENT_LENGTH written ahead
 * of the loop because the protocol demands it there.
 */
#include "modules/http-scgi/scgi_netstring.hpp"

namespace tarvex::http_scgi {

std::string encode_scgi_head(const http_cgi::GatewayEnvironment& environment) {
    std::string block;
    auto pair = [&](std::string_view name, std::string_view value) {
        block.append(name);
        block.push_back('\0');
        block.append(value);
        block.push_back('\0');
    };
    if (const std::string_view* length = environment.find("CONTENT_LENGTH")) {
        pair("CONTENT_LENGTH", *length);
    }
    for (const auto& [name, value] : environment.entries()) {
        if (name != "CONTENT_LENGTH")
            pair(name, value);
    }
    // The size counts the NULs but not the colon or comma: CONTENT_LENGTH=0 and SCGI=1 give 17 +
    // 7, hence "24:".
    std::string out = std::to_string(block.size());
    out.push_back(':');
    out.append(block);
    out.push_back(',');
    return out;
}

}  // namespace tarvex::http_scgi
