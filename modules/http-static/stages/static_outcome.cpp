#include "modules/http-static/stages/static_outcome.hpp"

#include "modules/http-server/handler/span_attributes.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::http_static {

http::RequestLogFields* log_fields_read(http::HttpContext& context) {
    if (!context.emitter || context.emitter->sinks().empty())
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
    observability::MetricEvent metric;
    metric.name = "tarvex.static.responses";
    metric.unit = "{response}";
    metric.description = "Number of static file responses by outcome.";
    metric.instrument = observability::InstrumentKind::counter();
    metric.value = std::uint64_t{1};
    metric.attributes.reserve(2);
    metric.attributes.push_back({"http.response.status_code", static_cast<std::int64_t>(status)});
    // Outcome labels are literals of the stages, so the view stays valid in exporter queues.
    metric.attributes.push_back({"tarvex.static.outcome", observability::FixedText(outcome)});
    metric.exemplar_context = http::get_request_trace_context(context);
    if (observability::gather_metric(*context.emitter, metric))
        return;
    observability::emit_event(context.emitter, std::move(metric));
}

}  // namespace tarvex::http_static
