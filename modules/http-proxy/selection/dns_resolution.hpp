#pragma once

// Strict-DNS and SRV upstreams: their answers, turned into backends, come from two
// process-wide caches that honour the answers' TTLs; a miss looks the name up with c-ares on
// the secondary runtime.

#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "modules/http-proxy/selection/backend.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_proxy::selection {

boost::asio::awaitable<std::vector<SharedBackend>> resolve_strict_dns_upstream(
    const UpstreamDefinition& definition);
boost::asio::awaitable<std::vector<SharedBackend>> resolve_srv_upstream(
    const UpstreamDefinition& definition);

// Where lookups run and whom they tell: set by the proxy module's start (the executor once,
// the emitter at every generation).
void set_selection_background(const boost::asio::any_io_executor& secondary,
                              observability::SharedObservabilityEmitter emitter);

}  // namespace tarvex::http_proxy::selection
