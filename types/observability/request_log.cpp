/*
 * Turns a caller's message and attributes into one log event tied to the request's trace context
 * and passes it to the request's emitter, or does nothing when no emitter wants logs.
 */
#include "types/observability/request_log.hpp"

#include <utility>

#include "types/http/http_context.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::observability {

void emit_request_log(const http::HttpContext& context, std::string_view target, std::uint8_t level,
                      std::string message, std::string_view summary,
                      std::vector<Attribute> attributes) {
    // The null test has to come first, as a context may have no emitter.
    if (!context.emitter || !context.emitter->wants_logs()) {
        return;
    }
    LogEvent event;
    event.level = level;
    event.message = std::move(message);
    event.summary = FixedText(summary);
    event.attributes = std::move(attributes);
    event.trace_context = http::get_request_trace_context(context);
    event.target = target;
    emit_event(*context.emitter, std::move(event));
}

}  // namespace tarvex::observability
