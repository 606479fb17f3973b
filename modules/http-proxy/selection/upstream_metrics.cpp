#include "modules/http-proxy/selection/upstream_metrics.hpp"

namespace tarvex::http_proxy::selection {

namespace {

bool wants_metrics(const obs::SharedObservabilityEmitter& emitter) {
    return emitter && !emitter->sinks().empty();
}

void emit_metric(const obs::SharedObservabilityEmitter& emitter, obs::FixedText name,
                 obs::FixedText unit, obs::FixedText description, obs::InstrumentKind kind,
                 obs::MetricValue value, std::vector<obs::Attribute> attributes,
                 const std::optional<http::TraceContext>& trace) {
    obs::MetricEvent event;
    event.name = name;
    event.unit = unit;
    event.description = description;
    event.instrument = std::move(kind);
    event.value = value;
    event.attributes = std::move(attributes);
    event.exemplar_context = trace;
    obs::emit_event(emitter, std::move(event));
}

constexpr obs::FixedText circuit_unit = "{circuit}";

}  // namespace

std::vector<obs::Attribute> backend_attributes(const UpstreamBackend& b, bool resolved_ip,
                                               std::size_t extra) {
    std::vector<obs::Attribute> out;
    out.reserve(4 + extra);
    out.push_back({"tarvex.proxy.backend_url", b.url});
    if (b.unix_path)
        out.push_back({"tarvex.proxy.backend_unix_path", *b.unix_path});
    if (resolved_ip && b.resolved_addr)
        out.push_back({"tarvex.proxy.backend_resolved_ip", address_text(*b.resolved_addr)});
    out.push_back({"tarvex.proxy.dns_status", dns_status_name(b.dns_status)});
    return out;
}

BackendLogFields backend_log_fields(const UpstreamBackend& b) {
    BackendLogFields f;
    f.attributes.push_back({"upstream.address", b.url});
    f.attributes.push_back({"tarvex.proxy.backend_url", b.url});
    if (b.unix_path)
        f.attributes.push_back({"tarvex.proxy.backend_unix_path", *b.unix_path});
    f.display = b.url;
    if (b.resolved_addr) {
        std::string ip = address_text(*b.resolved_addr);
        f.display += " (at " + ip + ")";
        f.attributes.push_back({"tarvex.proxy.backend_resolved_ip", std::move(ip)});
    }
    return f;
}

void record_circuit_metric(const obs::SharedObservabilityEmitter& emitter,
                           const UpstreamBackend& backend, bool resolved_ip,
                           const std::optional<http::TraceContext>& trace, obs::FixedText name,
                           obs::InstrumentKind kind, obs::MetricValue value) {
    if (!wants_metrics(emitter))
        return;
    emit_metric(emitter, name, circuit_unit,
                "Circuit breaker state and transitions for upstream backends.", std::move(kind),
                value, backend_attributes(backend, resolved_ip), trace);
}

void update_circuit_partial_state(const obs::SharedObservabilityEmitter& emitter,
                                  const UpstreamBackend& backend, bool resolved_ip,
                                  const std::optional<http::TraceContext>& trace,
                                  std::optional<std::uint8_t> from, std::uint8_t to) {
    if (!wants_metrics(emitter))
        return;
    auto one = [&](std::uint8_t state, std::int64_t delta) {
        auto attributes = backend_attributes(backend, resolved_ip, 1);
        attributes.push_back(
            {"tarvex.proxy.upstream.circuit_state", state == 1   ? obs::FixedText("open")
                                                    : state == 2 ? obs::FixedText("half_open")
                                                                 : obs::FixedText("closed")});
        emit_metric(emitter, "tarvex.proxy.circuit.partial_state", circuit_unit,
                    "Number of circuit breakers in each state for each backend.",
                    obs::InstrumentKind::up_down_counter(), delta, std::move(attributes), trace);
    };
    if (from)
        one(*from, -1);
    one(to, 1);
}

void record_backend_excluded(const obs::SharedObservabilityEmitter& emitter,
                             const UpstreamBackend& backend, bool resolved_ip,
                             const std::optional<http::TraceContext>& trace,
                             obs::FixedText reason) {
    if (!wants_metrics(emitter))
        return;
    auto attributes = backend_attributes(backend, resolved_ip, 1);
    attributes.push_back({"tarvex.proxy.reason", reason});
    emit_metric(emitter, "tarvex.proxy.backends.excluded", "{backend}",
                "Backend excluded from selection due to health, circuit breaker, or retry state.",
                obs::InstrumentKind::counter(), std::uint64_t{1}, std::move(attributes), trace);
}

void record_backend_unhealthy(const obs::SharedObservabilityEmitter& emitter,
                              const UpstreamBackend& backend, bool resolved_ip,
                              const std::optional<http::TraceContext>& trace,
                              obs::FixedText check_type) {
    if (!wants_metrics(emitter))
        return;
    auto attributes = backend_attributes(backend, resolved_ip, 1);
    attributes.push_back({"tarvex.proxy.health_check_type", check_type});
    emit_metric(emitter, "tarvex.proxy.backends.unhealthy", "{backend}",
                "Number of health check failures for a backend server.",
                obs::InstrumentKind::counter(), std::uint64_t{1}, std::move(attributes), trace);
}

void emit_proxy_log(const obs::SharedObservabilityEmitter& emitter, std::uint8_t level,
                    std::string message, obs::FixedOrOwnedText summary,
                    std::vector<obs::Attribute> attributes,
                    const std::optional<http::TraceContext>& trace) {
    if (!emitter || !emitter->wants_logs())
        return;
    obs::LogEvent event;
    event.level = level;
    event.message = std::move(message);
    event.summary = std::move(summary);
    event.target = "tarvex-http-proxy";
    event.attributes = std::move(attributes);
    event.trace_context = trace;
    obs::emit_event(emitter, std::move(event));
}

}  // namespace tarvex::http_proxy::selection
