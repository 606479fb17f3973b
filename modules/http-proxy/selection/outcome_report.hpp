#pragma once

// What the proxy stage reports of one forwarded request's selection: excluded backends, the
// state of the circuits that changed, flapping and the retry budget's tokens.

#include <optional>

#include "modules/http-proxy/selection/forward.hpp"

namespace tarvex::http_proxy::selection {

void report_forward_outcome(const observability::SharedObservabilityEmitter& emitter,
                            ForwardOutcome& outcome, const ProxySettings& settings,
                            RetryBudget* budget, const std::optional<http::TraceContext>& trace);

}  // namespace tarvex::http_proxy::selection
