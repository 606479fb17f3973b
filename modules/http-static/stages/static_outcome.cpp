#include "modules/http-static/stages/static_outcome.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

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

namespace {
// The code of the point's attribute list: its status and the outcome label's place and length,
// which are all it is made of (the label by where it is, as gathering compares fixed texts). 0,
// for no code, where they do not fit.
std::uint64_t outcome_attributes_key(std::uint16_t status, std::string_view outcome) {
    const auto at = reinterpret_cast<std::uintptr_t>(outcome.data());
    if (at == 0 || at >= (std::uintptr_t{1} << 47) || outcome.size() >= 32 || status >= 1024)
        return 0;
    return at | std::uint64_t{outcome.size()} << 47 | std::uint64_t{status} << 52;
}
}  // namespace

void record_static_outcome(http::HttpContext& context, std::uint16_t status,
                           std::string_view outcome) {
    // Set as the number it is, not first as an empty text that the number then replaces.
    if (http::RequestAttributes* attributes = http_server::span_attributes(context))
        attributes->insert_or_assign("http.response.status_code",
                                     static_cast<std::int64_t>(status));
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
    const observability::MetricPointRef point{responses, attributes, std::uint64_t{1},
                                              outcome_attributes_key(status, outcome)};
    const http::RequestTrace* trace = context.extensions.get<http::RequestTrace>();
    // Gathering reads of the trace context only its ids and flags, and whether it carries
    // baggage (then it does not gather): a context of those alone spares copying the texts.
    if (trace == nullptr || !trace->baggage) {
        std::optional<http::TraceContext> ids;
        if (trace != nullptr && trace->trace_id.size() == ids.emplace().trace_id.size() &&
            trace->span_id.size() == ids->span_id.size()) {
            // Copies of the ids' fixed lengths, which take no call.
            std::memcpy(ids->trace_id.data(), trace->trace_id.data(), ids->trace_id.size());
            std::memcpy(ids->span_id.data(), trace->span_id.data(), ids->span_id.size());
            ids->flags = trace->sampled;
        } else {
            ids.reset();
        }
        if (observability::gather_metric(*context.emitter, point, ids))
            return;
    }
    observability::emit_event(
        *context.emitter, observability::to_event(point, http::get_request_trace_context(context)));
}

}  // namespace tarvex::http_static
