#pragma once

// Strict-DNS and SRV upstreams: their answers come from two process-wide caches that honour the
// answers' TTLs; a miss looks the name up with c-ares on the secondary runtime.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "modules/http-proxy/selection/backend.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_proxy::selection {

// A strict-DNS URL taken apart: "http://" or "https://" exactly, host (brackets removed), port
// (80 or 443 when absent) and the path from the first "/".
struct StrictDnsUrl {
    bool https = false;
    std::string host;
    std::uint16_t port = 80;
    std::string path;
};
std::optional<StrictDnsUrl> parse_strict_dns_url(std::string_view url);

// One SRV record's target as a template backend, with the record's priority and weight.
struct SrvCandidate {
    SharedBackend backend;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
};
// The backends of cached candidates for the asking definition: weight = record weight x the
// definition's weight, priority = the definition's priority + the record's, both saturating.
std::vector<SharedBackend> srv_backends(const std::vector<SrvCandidate>& candidates,
                                        const UpstreamDefinition& definition);

boost::asio::awaitable<std::vector<SharedBackend>> resolve_strict_dns_upstream(
    const UpstreamDefinition& definition);
boost::asio::awaitable<std::vector<SharedBackend>> resolve_srv_upstream(
    const UpstreamDefinition& definition);

// Where lookups run and whom they tell: set by the proxy module's start (the executor once,
// the emitter at every generation); it also starts the minute task that purges the caches and
// sweeps idle per-backend state.
void set_selection_background(const boost::asio::any_io_executor& secondary,
                              observability::SharedObservabilityEmitter emitter);

// The secondary runtime's executor once the proxy module has started, with the newest emitter.
std::optional<boost::asio::any_io_executor> selection_background_executor();

// Reads and resets the hit and miss counters and reports them with the cache's size and TTLs.
void report_dns_cache_metrics(const observability::SharedObservabilityEmitter& emitter);

}  // namespace tarvex::http_proxy::selection
