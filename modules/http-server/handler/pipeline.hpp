#pragma once

// One run of a request through the port's request stages: the location prefix is stripped, the
// forward pass and the file pipeline run under the pipeline time-out, the stages that ran see
// the response on the way back, and every failure becomes an error status in the context.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/stage.hpp"
#include "modules/http-server/handler/file_pipeline.hpp"
#include "types/http/http_context.hpp"
#include "types/observability/control_plane.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/span_key.hpp"

namespace tarvex::http_server {

using HttpStages = std::vector<core::StagePtr<http::HttpContext>>;

class RequestDeadline;

struct RequestPipelineInputs {
    std::shared_ptr<const HttpStages> stages;
    std::shared_ptr<const FileStages> file_stages;
    std::optional<std::chrono::steady_clock::duration> timeout;
    // The driver's deadline for the coroutine running this request, when it has one.
    RequestDeadline* deadline = nullptr;
    // "" for the first run, "Error " for the rerun under an error configuration.
    std::string_view log_prefix;
    // The number of path segments of the matched location; 0 when none matched.
    std::size_t route_segments = 0;
    std::optional<observability::SpanKey> request_span_key;
    observability::SharedControlPlaneMetadata control_plane;
};

// Leaves the request's answer in context.response. Takes the emitter from the context.
boost::asio::awaitable<void> run_request_pipeline(http::HttpContext& context,
                                                  const RequestPipelineInputs& inputs);

// Removes the location's leading segments from the request URI ("/api/users?id=7" under /api
// gives "/users?id=7"). Counts segments on the path that was matched, the decoded canonical path,
// whenever that differs from the URI's. False when the path has fewer segments than the
// location (the request is then answered 400). `prefix`, when given, receives the path part
// that came off.
bool strip_location_prefix(http::HttpContext& context, std::size_t route_segments,
                           std::string* prefix = nullptr);

// Marks a request whose URI no longer carries its location prefix, so that a rerun of the
// pipeline does not strip it twice. Keeps the prefix that came off and the URI it left, so that
// an answer that names the request's current URL can put the prefix back.
struct LocationPrefixStripped {
    std::string prefix;
    http::Uri stripped;
};

}  // namespace tarvex::http_server
