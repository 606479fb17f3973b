// The administration API's request checks over arbitrary header values: the Bearer check
// accepts exactly "Bearer " followed by the token, and the Host and Origin checks never let a
// name other than localhost through. The input is four parts separated by NUL bytes: the
// authorization value, the token, the Host value and the Origin value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "modules/admin-api/request_checks.hpp"

using namespace tarvex::admin_api;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Whether the host part (before a port) holds a letter other than in "localhost": a name.
bool names_other_host(std::string_view host) {
    if (!host.empty() && host.front() == '[')
        return false;
    auto colon = host.find(':');
    std::string name = lower(host.substr(0, colon));
    if (name == "localhost")
        return false;
    for (char c : name) {
        if ((c >= 'a' && c <= 'z') || c == '-' || c == '_')
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    for (;;) {
        auto nul = input.find('\0');
        parts.push_back(input.substr(0, nul));
        if (nul == std::string_view::npos || parts.size() == 4)
            break;
        input.remove_prefix(nul + 1);
    }
    parts.resize(4);
    const std::string_view authorization = parts[0];
    const std::string_view token = parts[1];
    if (authorization_accepted(authorization, token)) {
        if (token.empty() || authorization != "Bearer " + std::string(token))
            std::abort();
    }
    if (!token.empty() && token.find_first_of("\r\n") == std::string_view::npos) {
        bool visible = true;
        for (char c : token) {
            auto b = static_cast<unsigned char>(c);
            visible = visible && (b == '\t' || (b >= 0x20 && b <= 0x7E));
        }
        if (visible && !authorization_accepted("Bearer " + std::string(token), token))
            std::abort();
    }
    if (host_allowed(parts[2]) && names_other_host(parts[2]))
        std::abort();
    std::string_view origin = parts[3];
    if (reload_origin_allowed(origin, std::nullopt, std::nullopt)) {
        auto scheme = origin.find("://");
        if (scheme == std::string_view::npos || names_other_host(origin.substr(scheme + 3)))
            std::abort();
    }
    (void)reload_origin_allowed(std::nullopt, parts[3], parts[2]);
    return 0;
}
