/*
 * Turns the finished outcome of one forwarded request into metric events. It first stores the
 * retry budget's level in the outcome, then emits the excluded backends by reason, the circuits
 * that changed and finally the token gauge. The events carry the request's trace context, and
 * those about a backend follow the setting for resolved addresses.
 */
#include "modules/http-proxy/selection/outcome_report.hpp"

#include "modules/http-proxy/selection/upstream_metrics.hpp"

namespace tarvex::http_proxy::selection {

void report_forward_outcome(const obs::SharedObservabilityEmitter& emitter, ForwardOutcome& outcome,
                            const ProxySettings& settings, RetryBudget* budget,
                            const std::optional<http::TraceContext>& trace) {
    // Done before the check for sinks, so the caller finds the level in `outcome` even when
    // nothing is emitted. Without a budget the field keeps what it held.
    if (budget)
        outcome.budget_tokens = budget->tokens();
    if (!emitter || emitter->sinks().empty())
        return;
    const bool ip = settings.metrics_resolved_ip;
    for (const auto& b : outcome.circuit_open_backends)
        record_backend_excluded(emitter, *b, ip, trace, "circuit_open");
    for (const auto& b : outcome.already_tried_backends)
        record_backend_excluded(emitter, *b, ip, trace, "already_tried");
    for (const auto& b : outcome.overloaded_backends)
        record_backend_excluded(emitter, *b, ip, trace, "overloaded");
    for (const BackendCircuitSnapshot& s : outcome.circuit_changes) {
        // Such a snapshot is skipped whole, its state gauge included.
        if (s.flapping == 255)
            continue;
        record_circuit_metric(emitter, *s.backend, ip, trace, "tarvex.proxy.circuit.state",
                              obs::InstrumentKind::gauge(), std::uint64_t{s.state});
        // State 1 is also counted as an unhealthy backend, beside the gauge above.
        if (s.state == 1)
            record_backend_unhealthy(emitter, *s.backend, ip, trace, "circuit_breaker");
        // A value from 2 to 254 still reports the state above but no flapping gauge.
        if (s.flapping <= 1) {
            obs::MetricEvent event;
            event.name = "tarvex.proxy.circuit.flapping";
            event.unit = "{circuit}";
            event.description =
                "Whether an upstream backend is flapping (1 = flapping, 0 = stable).";
            event.instrument = obs::InstrumentKind::gauge();
            event.value = std::uint64_t{s.flapping};
            event.attributes = backend_attributes(*s.backend, ip);
            event.exemplar_context = trace;
            obs::emit_event(emitter, std::move(event));
        }
    }
    if (outcome.budget_tokens) {
        obs::MetricEvent event;
        event.name = "tarvex.proxy.retry.budget_tokens_available";
        event.unit = "{token}";
        event.description = "Current available retry budget tokens.";
        event.instrument = obs::InstrumentKind::gauge();
        event.value = *outcome.budget_tokens;
        event.exemplar_context = trace;
        obs::emit_event(emitter, std::move(event));
    }
}

}  // namespace tarvex::http_proxy::selection
