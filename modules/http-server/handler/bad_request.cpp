/*
 * Answers a request that is rejected before handling begins. The rejection kind fixes the status,
 * and everything after it follows from that: count, trace span, log entry and metric, then the
 * error stages, then the built-in page if they gave no response. The span opened at the start is
 * handed to the error pipeline as parent and closed once the response is ready.
 */
#include "modules/http-server/handler/bad_request.hpp"

#include "core/server_counters.hpp"
#include "modules/http-server/handler/error_page.hpp"
#include "modules/http-server/handler/request_telemetry.hpp"

namespace tarvex::http_server {

namespace obs = observability;

// The coroutine keeps references into `connection` while it is suspended, so the caller must keep
// that object alive until the result arrives.
boost::asio::awaitable<http::HttpResponseMessage> reject_request_early(
    const RejectionContext& connection, RejectionKind kind) {
    const bool timed_out = kind == RejectionKind::TimedOut;
    const std::uint16_t status = timed_out ? 408 : 400;
    const obs::FixedText error_type = timed_out ? "timeout" : "bad_request";
    const std::string_view failure = timed_out ? "request timed out" : "bad request";
    const obs::ObservabilityEmitter& emitter = connection.emitter;

    core::server_counters().requests_served.fetch_add(1, std::memory_order_relaxed);

    // Holds a key only if the start event was accepted. When it stays empty, the pipeline span
    // gets no parent and no end event is sent below.
    std::optional<obs::SpanKey> span_key;
    if (emitter.wants_traces()) {
        obs::SpanKey key = next_span_key("request");
        obs::SpanStartEvent start;
        start.key = key;
        start.name = obs::FixedText("tarvex.request");
        start.attributes.push_back({"tarvex.http.request.stage", obs::FixedText("pre_handler")});
        if (connection.control_plane_span_links) {
            start.links = *connection.control_plane_span_links;
        }
        start.control_plane = connection.control_plane_metadata;
        if (obs::emit_event(emitter, std::move(start))) {
            span_key = std::move(key);
        }
    }

    // With no sinks attached, neither the log text nor the metric is built. A timeout logs "408
    // request error: request timed out".
    if (!emitter.sinks().empty()) {
        log_request_error(
            emitter, std::to_string(status) + " request error: " + std::string(failure),
            std::nullopt,
            request_error_attributes(error_type, std::nullopt, connection.local_address,
                                     connection.remote_address, connection.local_endpoint));
        obs::MetricEvent metric;
        metric.name = "tarvex.http.server.pre_handler_request_count";
        metric.description =
            "Number of malformed or timed-out HTTP requests rejected before request handling.";
        metric.unit = "{request}";
        metric.instrument = obs::InstrumentKind::counter();
        metric.value = std::uint64_t{1};
        metric.attributes.push_back(
            {"http.response.status_code", static_cast<std::int64_t>(status)});
        metric.attributes.push_back({"tarvex.http.request.stage", obs::FixedText("pre_handler")});
        // The metric carries the status as text here, such as "408", while the log entry above
        // uses "timeout" or "bad_request".
        metric.attributes.push_back({"error.type", std::to_string(status)});
        obs::emit_event(emitter, std::move(metric));
    }

    // Headers, trace and variables stay at their defaults, since no request was read to fill them.
    ErrorPipelineInputs inputs;
    inputs.status = status;
    inputs.configuration = empty_configuration();
    inputs.emitter = &emitter;
    inputs.request_span_key = span_key;
    inputs.error_stages = connection.error_stages;
    inputs.control_plane = connection.control_plane_metadata;
    std::optional<http::HttpResponseMessage> response =
        co_await run_error_pipeline(std::move(inputs));
    if (!response) {
        response = build_builtin_error_page(status, nullptr, std::nullopt, std::nullopt);
    }
    // Set after both routes meet, so a stage's response and the built-in page both carry it.
    response->headers.set("Server", "Tarvex");

    if (span_key) {
        obs::SpanEndEvent end;
        end.key = std::move(*span_key);
        end.name = obs::FixedText("tarvex.request");
        end.attributes.push_back({"http.response.status_code", static_cast<std::int64_t>(status)});
        end.status = "HTTP error " + std::to_string(status);
        end.control_plane = connection.control_plane_metadata;
        obs::emit_event(emitter, std::move(end));
    }
    co_return std::move(*response);
}

}  // namespace tarvex::http_server
