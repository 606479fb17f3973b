#pragma once

// The log event a stage writes about the request it serves.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/observability/observability_event.hpp"

namespace tarvex::http {
struct HttpContext;
}

namespace tarvex::observability {

// Emits a log event through the request's emitter, carrying the request's trace context;
// nothing is built when the emitter takes no logs. `target` is the module's "tarvex-..." name
// and `summary` the message without its variable parts, both constants of the program.
void emit_request_log(const http::HttpContext& context, std::string_view target, std::uint8_t level,
                      std::string message, std::string_view summary,
                      std::vector<Attribute> attributes);

}  // namespace tarvex::observability
