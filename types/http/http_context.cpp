/*
 * Reaches each map by its type in the context's extensions, so stages handling one request share
 * it.
 */
#include "types/http/http_context.hpp"

namespace tarvex::http {

RequestAttributes& request_attributes_mut(HttpContext& context) {
    return context.extensions.get_or_insert<RequestAttributes>();
}

RequestLogFields& request_log_fields_mut(HttpContext& context) {
    return context.extensions.get_or_insert<RequestLogFields>();
}

}  // namespace tarvex::http
