#pragma once

// Span attributes that request and file stages record for their stage spans. Only those spans
// read them, and they exist only when the request's emitter exports spans: otherwise a stage
// records nothing, which saves building the map and copying values nobody reads.

#include "types/http/http_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_server {

// The request's span-attribute map, created empty on first use, when its spans are exported;
// null otherwise.
inline http::RequestAttributes* span_attributes(http::HttpContext& context) {
    if (!context.emitter || !context.emitter->wants_traces()) {
        return nullptr;
    }
    return &http::request_attributes_mut(context);
}

}  // namespace tarvex::http_server
