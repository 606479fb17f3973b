#pragma once

// Answers for requests whose head could not be read (malformed, or not complete in time). They
// never reach request handling, yet leave the same traces a handled request would.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/http-server/handler/error_pipeline.hpp"
#include "types/http/http_context.hpp"
#include "types/http/http_message.hpp"
#include "types/observability/control_plane.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_server {

enum class RejectionKind : std::uint8_t { Malformed, TimedOut };

// What the connection knows when a head fails.
struct RejectionContext {
    observability::ObservabilityEmitter emitter;
    std::optional<http::SocketAddress> local_address;
    std::optional<http::SocketAddress> remote_address;
    std::optional<std::string> local_endpoint;
    std::shared_ptr<const ErrorStages> error_stages;
    observability::SharedControlPlaneMetadata control_plane_metadata;
    std::shared_ptr<const std::vector<observability::SpanLink>> control_plane_span_links;
};

// 400 for a malformed head, 408 for one that did not arrive in time: through the port's error
// stages (with no configuration) or the built-in page, with Server "Tarvex".
boost::asio::awaitable<http::HttpResponseMessage> reject_request_early(
    const RejectionContext& connection, RejectionKind kind);

}  // namespace tarvex::http_server
