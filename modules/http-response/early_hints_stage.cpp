/*
 * Sends the configured link values to the client in a 103 response before the proxy stage runs.
 * Hints are optional extras here: run continues the pipeline on each path, and a missing handle or
 * a failed send is only logged.
 */
#include "modules/http-response/early_hints_stage.hpp"

#include "modules/http-response/response_config.hpp"
#include "types/http/early_hints.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_response {

namespace obs = observability;

namespace {

void warn(const http::HttpContext& context, const std::string& error) {
    // Checked first so that no strings are built for a log event nobody wants.
    if (!context.emitter || !context.emitter->wants_logs()) {
        return;
    }
    obs::LogEvent log;
    log.level = obs::log_level::Warn;
    log.message = "Failed to send 103 Early Hints: " + error;
    log.summary = "Failed to send 103 Early Hints";
    log.target = "tarvex-http-response";
    log.attributes.push_back({"error.message", error});
    log.trace_context = http::get_request_trace_context(context);
    obs::emit_event(*context.emitter, std::move(log));
}

}  // namespace

std::vector<core::StageConstraint> EarlyHintsStage::constraints() const {
    return {core::StageConstraint::after("http_response"),
            core::StageConstraint::before("reverse_proxy")};
}

bool EarlyHintsStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "early_hints");
}

// Looks at the links the configuration yields, where is_applicable asks only whether a block has
// the directive.
bool EarlyHintsStage::skips(const http::HttpContext& context) const {
    return read_response_config(context.configuration)->links.empty();
}

boost::asio::awaitable<core::StageResult> EarlyHintsStage::run(http::HttpContext& context) {
    const std::shared_ptr<const ResponseModuleConfig> config =
        read_response_config(context.configuration);
    http::HeaderMap headers;
    for (std::string_view link : config->links) {
        // A value that cannot be written as a header is dropped without a log entry, and the
        // remaining links still go out.
        if (http::is_writable_header_value(link)) {
            headers.append("link", std::string(link));
        }
    }
    // Covers the case where every link was dropped, so no empty hint is sent.
    if (headers.empty() || !context.request) {
        co_return core::StageControl::Continue;
    }
    // Holding its own shared pointer keeps the handle alive while send is suspended.
    std::shared_ptr<http::EarlyHintsHandle> handle = context.request->early_hints;
    if (!handle) {
        warn(context, "early hints not supported");
        co_return core::StageControl::Continue;
    }
    Result<void> sent = co_await handle->send(std::move(headers));
    if (!sent) {
        warn(context, sent.error().message());
    }
    co_return core::StageControl::Continue;
}

}  // namespace tarvex::http_response
