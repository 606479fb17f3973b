#include "modules/http-static/stages/static_outcome.hpp"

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
    // Sinks that gather points per series only read the point: one kept per thread lends them
    // its attributes' storage. Otherwise the point is emitted as an event of its own.
    thread_local observability::MetricEvent point;
    point.name = "tarvex.static.responses";
    point.unit = "{response}";
    point.description = "Number of static file responses by outcome.";
    point.instrument = observability::InstrumentKind::counter();
    point.value = std::uint64_t{1};
    point.attributes.clear();
    point.attributes.push_back({"http.response.status_code", static_cast<std::int64_t>(status)});
    // Outcome labels are literals of the stages, so the view stays valid in exporter queues.
    point.attributes.push_back({"tarvex.static.outcome", observability::FixedText(outcome)});
    point.exemplar_context = http::get_request_trace_context(context);
    if (observability::gather_metric(*context.emitter, point))
        return;
    observability::MetricEvent metric = point;
    observability::emit_event(context.emitter, std::move(metric));
}

}  // namespace tarvex::http_static
