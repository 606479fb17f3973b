#pragma once

// Turning an error status into a response: the port's error stages get the first chance, the
// built-in page is the fallback.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/layered_configuration.hpp"
#include "core/stage.hpp"
#include "modules/http-server/handler/http_error_context.hpp"
#include "types/observability/control_plane.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/span_key.hpp"

namespace tarvex::http_server {

using ErrorStages = std::vector<core::StagePtr<http::HttpErrorContext>>;

struct ErrorPipelineInputs {
    std::uint16_t status = 500;
    std::optional<http::HeaderMap> headers;
    std::optional<http::RequestTrace> trace;
    core::LayeredConfiguration configuration;
    http::RequestVariables variables;
    const observability::ObservabilityEmitter* emitter = nullptr;
    std::optional<observability::SpanKey> request_span_key;
    std::shared_ptr<const ErrorStages> error_stages;
    observability::SharedControlPlaneMetadata control_plane;
};

// Runs the error stages one after the other until one stops or the list ends, and returns the
// response they left (also when a later stage failed; the failure is logged). No response means
// the caller builds the built-in page.
boost::asio::awaitable<std::optional<http::HttpResponseMessage>> run_error_pipeline(
    ErrorPipelineInputs inputs);

// The empty configuration that requests without one (head-check failures, early rejections)
// hand to the error stages. Shared by the whole process.
const core::LayeredConfiguration& empty_configuration();

}  // namespace tarvex::http_server
