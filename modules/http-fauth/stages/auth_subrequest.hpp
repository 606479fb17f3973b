#pragma once

// One question to one authentication backend: the sub-request is built from the request,
// sent over a pooled connection (opened when there is none ready), and the answer applied. A
// 2xx lets the request go on, after the configured headers of the answer are copied into it;
// any other status refuses it with the backend's answer (or only its status); a failure to
// build, connect or send answers 500.

#include <boost/asio/awaitable.hpp>

#include "core/stage.hpp"
#include "modules/http-fauth/util/forwarded_auth_settings.hpp"
#include "modules/http-fauth/util/forwarded_auth_state.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_fauth {

// Connect, handshakes and the response head together may take this long.
inline constexpr std::chrono::seconds kExchangeTimeout{30};

// Continue (allowed), Stop (refused or failed, the answer in the response slot), or an error.
boost::asio::awaitable<core::StageResult> send_auth_subrequest(
    http::HttpContext& context, const ForwardedAuthSettings& settings, ForwardedAuthState& state);

}  // namespace tarvex::http_fauth
