#pragma once

// The metric and log vocabulary of backend selection and health: backend attributes, the
// metric builders and the circuit breaker's log records.

#include <optional>
#include <string>
#include <vector>

#include "modules/http-proxy/selection/backend.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_proxy::selection {

namespace obs = observability;

// URL, Unix path, resolved address (only with the flag) and DNS status.
std::vector<obs::Attribute> backend_attributes(const UpstreamBackend& backend, bool resolved_ip,
                                               std::size_t extra = 0);

struct BackendLogFields {
    std::vector<obs::Attribute> attributes;
    std::string display;  // the URL, with " (at <address>)" when resolved
};
BackendLogFields backend_log_fields(const UpstreamBackend& backend);

void record_circuit_metric(const obs::SharedObservabilityEmitter& emitter,
                           const UpstreamBackend& backend, bool resolved_ip,
                           const std::optional<http::TraceContext>& trace, obs::FixedText name,
                           obs::InstrumentKind kind, obs::MetricValue value);
void update_circuit_partial_state(const obs::SharedObservabilityEmitter& emitter,
                                  const UpstreamBackend& backend, bool resolved_ip,
                                  const std::optional<http::TraceContext>& trace,
                                  std::optional<std::uint8_t> from, std::uint8_t to);
void record_backend_excluded(const obs::SharedObservabilityEmitter& emitter,
                             const UpstreamBackend& backend, bool resolved_ip,
                             const std::optional<http::TraceContext>& trace, obs::FixedText reason);
void record_backend_unhealthy(const obs::SharedObservabilityEmitter& emitter,
                              const UpstreamBackend& backend, bool resolved_ip,
                              const std::optional<http::TraceContext>& trace,
                              obs::FixedText check_type);

// An application log record of target "tarvex-http-proxy".
void emit_proxy_log(const obs::SharedObservabilityEmitter& emitter, std::uint8_t level,
                    std::string message, obs::FixedOrOwnedText summary,
                    std::vector<obs::Attribute> attributes,
                    const std::optional<http::TraceContext>& trace);

}  // namespace tarvex::http_proxy::selection
