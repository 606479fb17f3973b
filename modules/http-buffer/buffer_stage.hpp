#pragma once

// buffer: reads up to `buffer_request` bytes of the request body before the later stages run,
// and up to `buffer_response` bytes of the response body before the response goes back out;
// the rest of a longer body streams through.

#include <cstdint>
#include <optional>

#include "core/stage.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_buffer {

// The response size, carried from the forward pass to the response pass.
struct ResponseBufferLimit {
    std::optional<std::uint64_t> size;
};

// The size that applies for a directive: the first layer (most specific first) whose last entry
// of it has an argument decides. A negative number is an error; another kind gives none.
Result<std::optional<std::uint64_t>> effective_buffer_size(
    const core::LayeredConfiguration& configuration, std::string_view directive);

class BufferStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "buffer";

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    boost::asio::awaitable<core::InverseResult> run_inverse(http::HttpContext& context) override;
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

}  // namespace tarvex::http_buffer
