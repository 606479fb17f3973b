#pragma once

// The checks every administration request passes before routing: the Bearer token, and,
// when no token is configured, where the request comes from (Host, Origin), so that a web
// page the operator visits cannot reach the API through the browser.

#include <optional>
#include <string_view>

namespace tarvex::admin_api {

// The first `authorization` value against the configured token: "Bearer " (exactly) and the
// token. Both sides are compared as SHA-256 digests in constant time, so neither the position
// of a difference nor the token's length shows in the time taken. An empty token accepts
// nothing.
bool authorization_accepted(std::optional<std::string_view> authorization, std::string_view token);

// A Host that names the server by IP literal or as "localhost" (any case, any port), or no
// Host at all.
bool host_allowed(std::optional<std::string_view> host);

// Whether a state-changing request may come from where it says: no Origin (tools such as curl
// send none), or the API's own origin, "http://" and the request's Host (any case, an absent
// port as 80) where that Host is allowed, or, without a Host, a loopback origin; and a
// Sec-Fetch-Site, when sent, of
// "same-origin" or "none".
bool reload_origin_allowed(std::optional<std::string_view> origin,
                           std::optional<std::string_view> sec_fetch_site,
                           std::optional<std::string_view> host);

}  // namespace tarvex::admin_api
