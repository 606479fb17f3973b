#pragma once

// The outcome counter that the static-file stages record once per answer.

#include <cstdint>
#include <string_view>

#include "types/http/http_context.hpp"

namespace tarvex::http_static {

// The request's log fields when a sink takes access-log records; null otherwise: the access-log
// record that carries them is only made for such requests.
http::RequestLogFields* log_fields_read(http::HttpContext& context);

// Counts the answer in "tarvex.static.responses" and sets the request's status attribute.
void record_static_outcome(http::HttpContext& context, std::uint16_t status,
                           std::string_view outcome);

}  // namespace tarvex::http_static
