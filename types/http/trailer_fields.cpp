#include "types/http/trailer_fields.hpp"

#include <string>
#include <vector>

namespace tarvex::http {

namespace {

constexpr std::string_view kHeadOnlyFields[] = {
    // framing and the connection
    "content-length", "transfer-encoding", "trailer", "te", "connection", "keep-alive",
    "proxy-connection", "upgrade", "http2-settings",
    // routing and authentication
    "host", "authorization", "proxy-authorization", "cookie",
    // request modifiers and content format
    "cache-control", "expect", "max-forwards", "pragma", "range", "if-match", "if-none-match",
    "if-modified-since", "if-unmodified-since", "if-range", "content-encoding", "content-type",
    "content-range",
    // what a proxy writes about the client and the way the request came
    "forwarded", "x-forwarded-for", "x-forwarded-host", "x-forwarded-proto", "x-forwarded-port",
    "x-forwarded-server", "x-real-ip", "via", "traceparent", "tracestate", "baggage"};

}  // namespace

bool forwardable_request_trailer(std::string_view name) noexcept {
    if (name.empty() || name.front() == ':')
        return false;
    for (std::string_view field : kHeadOnlyFields)
        if (iequals(name, field))
            return false;
    return true;
}

void drop_head_only_trailers(HeaderMap& trailers) {
    std::vector<std::string> refused;
    for (const HeaderField& field : trailers)
        if (!forwardable_request_trailer(field.name))
            refused.emplace_back(field.name);
    for (const std::string& name : refused)
        trailers.erase(name);
}

}  // namespace tarvex::http
