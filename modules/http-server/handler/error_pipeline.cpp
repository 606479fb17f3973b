/*
 * Runs the configured error stages in order over one shared context and returns the response they
 * leave there. A trace span surrounds the run when traces are wanted, linked to the request's span
 * if there is one. A failing stage is logged and ends the run instead of failing the caller.
 */
#include "modules/http-server/handler/error_pipeline.hpp"

#include "modules/http-server/handler/request_telemetry.hpp"

namespace tarvex::http_server {

namespace obs = observability;

const core::LayeredConfiguration& empty_configuration() {
    static const core::LayeredConfiguration empty;
    return empty;
}

boost::asio::awaitable<std::optional<http::HttpResponseMessage>> run_error_pipeline(
    ErrorPipelineInputs in) {
    // Stands in for a null emitter. Being static, it outlives each suspension of the coroutine.
    static const obs::ObservabilityEmitter no_emitter;
    const obs::ObservabilityEmitter& emitter = in.emitter ? *in.emitter : no_emitter;

    // The key doubles as a flag: while it is set, an end event is owed.
    std::optional<obs::SpanKey> span_key;
    if (emitter.wants_traces()) {
        span_key = next_error_pipeline_span_key();
    }

    http::HttpErrorContext context;
    context.status = in.status;
    context.headers = std::move(in.headers);
    context.trace = std::move(in.trace);
    context.configuration = std::move(in.configuration);
    context.variables = std::move(in.variables);

    if (span_key) {
        obs::SpanStartEvent start;
        start.key = *span_key;
        start.name = obs::FixedText("tarvex.pipeline.execute_error");
        if (in.request_span_key) {
            start.parent = obs::LocalParent{*in.request_span_key};
        }
        start.attributes.push_back(
            {"http.response.status_code", static_cast<std::int64_t>(in.status)});
        start.control_plane = in.control_plane;
        // A span the sampler dropped gets no end either: exporters would see an end alone.
        if (!obs::emit_event(emitter, std::move(start))) {
            span_key.reset();
        }
    }

    // Without stages the context is returned untouched, and the caller falls back to its own page.
    if (in.error_stages) {
        for (const auto& stage : *in.error_stages) {
            core::StageResult result = co_await stage->run(context);
            if (!result) {
                obs::LogEvent event;
                event.level = obs::log_level::Error;
                event.message = "Error pipeline execution error: " + result.error().to_string();
                event.summary = request_error_summary;
                event.attributes.push_back({"error.type", obs::FixedText("error_pipeline_error")});
                event.target = request_log_target;
                obs::emit_event(emitter, std::move(event));
                // Later stages are skipped, but the span is still ended and a response set by an
                // earlier stage is still returned.
                break;
            }
            // A stage that stops the run does so without an error, so nothing is logged.
            if (*result == core::StageControl::Stop) {
                break;
            }
        }
    }

    if (span_key) {
        obs::SpanEndEvent end;
        end.key = std::move(*span_key);
        end.name = obs::FixedText("tarvex.pipeline.execute_error");
        end.control_plane = in.control_plane;
        obs::emit_event(emitter, std::move(end));
    }
    co_return std::move(context.response);
}

}  // namespace tarvex::http_server
