#pragma once

// The sub-request forwarded authentication sends for one backend: the original request's
// method and headers (less those that describe the client's connection or a body), the
// configured header changes, and the forwarding headers that tell the backend who asks.

#include <string>

#include "core/result.hpp"
#include "modules/http-fauth/util/forwarded_auth_settings.hpp"
#include "types/http/header_map.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_fauth {

struct AuthRequest {
    std::string method;
    // The backend URL, with the request's path and query appended when asked to.
    std::string url;
    http::HeaderMap headers;
};

// The request to send, or the build failure's text.
Result<AuthRequest> build_auth_request(const http::HttpContext& context,
                                       const ForwardedAuthSettings& settings);

}  // namespace tarvex::http_fauth
