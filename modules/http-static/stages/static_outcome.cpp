#include "modules/http-static/stages/static_outcome.hpp"

#include <array>

#include "modules/http-server/handler/span_attributes.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::http_static {

http::RequestLogFields* log_fields_read(http::HttpContext& context) {
    // Only the access-log record reads them.
    if (!context.emitter || !context.emitter->wants_access_logs())
        return nullptr;
    return &http::request_log_fields_mut(context);
}

void record_static_outcome(http::HttpContext& context, std::uint16_t status,
                           std::string_view outcome) {
    if (http::RequestAttributes* attributes = http_server::span_attributes(context))
        (*attributes)["http.response.status_code"] = static_cast<std::int64_t>(status);
    // Nobody to take the metric: not worth building.
    if (!context.emitter || !context.emitter->wants_metrics())
        return;
    // Gathering sinks read the point by its parts; others get it as an event of its own.
    static const observability::MetricDescriptor responses{
        "tarvex.static.responses", "Number of static file responses by outcome.", "{response}",
        observability::InstrumentKind::counter()};
    // Outcome labels are literals of the stages, so the view stays valid in exporter queues.
    const std::array<observability::Attribute, 2> attributes{
        {{"http.response.status_code", static_cast<std::int64_t>(status)},
         {"tarvex.static.outcome", observability::FixedText(outcome)}}};
    const std::optional<http::TraceContext> trace = http::get_request_trace_context(context);
    observability::record_metric(*context.emitter, {responses, attributes, std::uint64_t{1}},
                                 trace);
}

}  // namespace tarvex::http_static
