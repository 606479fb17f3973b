#pragma once

// Active health checks: one background task per proxy configuration probes every backend of
// its upstreams with `active_check` on, and the probe results move each backend between healthy
// and unhealthy in the health map that selection consults.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/http-proxy/proxy_settings.hpp"
#include "modules/http-proxy/selection/backend.hpp"
#include "modules/http-proxy/selection/health.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_proxy::selection {

struct ProbeResult {
    SharedBackend backend;
    std::optional<std::uint16_t> status;
    std::optional<std::string> body;
    std::optional<std::string> error;
    std::chrono::nanoseconds duration{};
};

bool status_matches(const ExpectedStatus& rule, std::uint16_t status);
std::string_view status_rule_label(const ExpectedStatus& rule);

// Judges one group of results (one URL and socket path, or one probe) and moves the health
// map entries of their backends.
void record_probe_results(const SharedBackend& representative, const ActiveCheckSettings& settings,
                          const std::vector<ProbeResult>& results, HealthMap& health,
                          const observability::SharedObservabilityEmitter& emitter,
                          bool metrics_resolved_ip);

// The probe URL: the backend URL without trailing "/" followed by `uri`.
std::string probe_url(const UpstreamBackend& backend, const std::string& uri);

// One probe over a connection of its own ("User-Agent: Tarvex", "Connection: close").
boost::asio::awaitable<ProbeResult> probe_backend(SharedBackend backend,
                                                  ActiveCheckSettings settings,
                                                  http_client::SharedClientIdentity identity,
                                                  http_client::SharedCertificateList ca);

// Starts the task of the request's proxy configuration when it has enabled checks and none runs.
void ensure_health_checks(const ProxySettings& settings,
                          const observability::SharedObservabilityEmitter& emitter);
// Aborts every task (each load of the proxy module).
void abort_health_checks();

std::string health_check_description(const UpstreamDefinition& definition);

}  // namespace tarvex::http_proxy::selection
