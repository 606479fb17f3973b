/*
 * Buffers the start of request and response bodies. The forward pass resolves both sizes from the
 * layered configuration, reads ahead in the request body and leaves the response size in the
 * context's extensions; the response pass takes it from there and does the same for the response
 * body. A body is moved out of its message while it is read, so a failed read drops the message as
 * well.
 */
#include "modules/http-buffer/buffer_stage.hpp"

#include <algorithm>

#include "modules/http-buffer/buffered_body.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_buffer {

Result<std::optional<std::uint64_t>> effective_buffer_size(
    const core::LayeredConfiguration& configuration, std::string_view directive) {
    const core::ConfigurationLayers& layers = configuration.layers();
    // Layers are stored from general to specific, hence the walk from the back; `i` is one past
    // the index, which lets the unsigned counter stop at 0.
    for (std::size_t i = layers.size(); i > 0; --i) {
        const auto* entries = layers[i - 1]->find(directive);
        if (entries == nullptr || entries->empty() || entries->back().args.empty()) {
            continue;
        }
        const std::int64_t* size = entries->back().args.front().as_number();
        // A value that is not a number ends the search instead of falling through: with 4096 in an
        // outer layer and `false` in an inner one, the result is no size, not 4096.
        if (size == nullptr) {
            return std::optional<std::uint64_t>();
        }
        if (*size < 0) {
            return make_error("Invalid `{}` directive value", directive);
        }
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*size));
    }
    return std::optional<std::uint64_t>();
}

std::vector<core::StageConstraint> BufferStage::constraints() const {
    return {core::StageConstraint::after("rewrite"),
            core::StageConstraint::before("rate_limit"),
            core::StageConstraint::before("basicauth"),
            core::StageConstraint::before("cache"),
            core::StageConstraint::before("reverse_proxy"),
            core::StageConstraint::before("forward_proxy")};
}

bool BufferStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && (core::block_has_directive(*block, "buffer_request") ||
                                core::block_has_directive(*block, "buffer_response"));
}

boost::asio::awaitable<core::StageResult> BufferStage::run(http::HttpContext& context) {
    // Both sizes are resolved before the body is touched, so a bad `buffer_response` fails the
    // request with nothing read yet.
    auto request_size = effective_buffer_size(context.configuration, "buffer_request");
    if (!request_size) {
        co_return core::pipeline_failed(request_size.error().message());
    }
    auto response_size = effective_buffer_size(context.configuration, "buffer_response");
    if (!response_size) {
        co_return core::pipeline_failed(response_size.error().message());
    }
    if (context.emitter && context.emitter->wants_traces()) {
        http::request_attributes_mut(context)["tarvex.buffer.capacity"] = static_cast<std::int64_t>(
            std::max(request_size->value_or(0), response_size->value_or(0)));
    }
    if (request_size->value_or(0) > 0 && context.request) {
        // `?1` is the structured-field form of true. A request that asks for incremental
        // forwarding gets a 501 response rather than being held back by buffering.
        if (context.request->headers.find("incremental") == std::string_view("?1")) {
            context.response.reset();
            context.response = http::HttpResponse::builtin_error(501);
            co_return core::StageControl::Stop;
        }
        http::HttpBody body = std::move(context.request->body);
        Result<http::HttpBody> buffered =
            co_await buffer_body_prefix(std::move(body), **request_size);
        if (!buffered) {
            // The body was moved out and partly read, so the request can no longer be passed on.
            context.request.reset();
            co_return core::pipeline_failed(buffered.error().message());
        }
        context.request->body = std::move(*buffered);
    }
    // Reached only when the pass continues; after a stop or a failure above, run_inverse finds no
    // limit and leaves the response alone.
    context.extensions.insert(ResponseBufferLimit{*response_size});
    co_return core::StageControl::Continue;
}

boost::asio::awaitable<core::InverseResult> BufferStage::run_inverse(http::HttpContext& context) {
    // Removing the limit rather than reading it means it applies to one response pass only.
    std::optional<ResponseBufferLimit> limit = context.extensions.remove<ResponseBufferLimit>();
    if (!limit || limit->size.value_or(0) == 0 || !context.response) {
        co_return core::InverseResult{};
    }
    http::HttpResponseMessage* response = context.response->as_custom();
    if (response == nullptr) {
        co_return core::InverseResult{};
    }
    // The response can opt out of buffering through either header.
    if (response->headers.find("x-accel-buffering") == std::string_view("no") ||
        response->headers.find("incremental") == std::string_view("?1")) {
        co_return core::InverseResult{};
    }
    http::HttpBody body = std::move(response->body);
    Result<http::HttpBody> buffered = co_await buffer_body_prefix(std::move(body), *limit->size);
    if (!buffered) {
        context.response.reset();
        co_return tl::unexpected(core::PipelineError::failed(buffered.error().message()));
    }
    // The slot still holds the same response: nothing else runs while this pass waits.
    context.response->as_custom()->body = std::move(*buffered);
    co_return core::InverseResult{};
}

}  // namespace tarvex::http_buffer
