#pragma once

// The request's affinity key (cookie, header, client address or a request variable) and the
// affinity cookie put on responses.

#include <optional>
#include <string>
#include <string_view>

#include "modules/http-proxy/proxy_settings.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_proxy::selection {

// The value of the first piece of a Cookie field named `name` with a value; none for a field
// with bytes outside printable ASCII and tab.
std::optional<std::string_view> read_affinity_cookie(std::string_view cookie_header,
                                                     std::string_view name);

// 16 lower-case hex digits of one 64-bit draw, its bytes in little-endian order.
std::string new_affinity_identifier(std::uint64_t draw);

std::optional<std::string> derive_affinity_key(const AffinitySettings& settings,
                                               const http::HttpContext& context);

std::optional<std::string> build_affinity_cookie(const CookieAffinity& settings,
                                                 std::string_view key);

}  // namespace tarvex::http_proxy::selection
