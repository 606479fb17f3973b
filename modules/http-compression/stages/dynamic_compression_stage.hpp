#pragma once

// The `dynamic_compression` stage: on the way in it notes, when the configuration switches
// compression on for the request, the two request headers the way back needs; on the way back
// it compresses the response when it qualifies.

#include <optional>
#include <string>

#include "core/stage.hpp"
#include "types/http/content_coding.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_compression {

// What the request side leaves for the response side, in the context's extensions.
struct CompressionRequestHeaders {
    // The first value of each, when it is visible ASCII text.
    std::optional<std::string> accept_encoding;
    std::optional<std::string> user_agent;
};

class DynamicCompressionStage final : public core::HttpStage {
  public:
    std::string_view name() const override { return "dynamic_compression"; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    boost::asio::awaitable<core::InverseResult> run_inverse(http::HttpContext& context) override;
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

// Whether `dynamic_compressed` switches compression on for the configuration: the innermost
// layer that has the directive decides, by its last entry.
bool compression_enabled(const core::LayeredConfiguration& configuration);

// The response side on its own: compresses the context's response when it qualifies.
void compress_response(http::HttpContext& context);

// "-dynamic-gzip" and the like.
std::string_view dynamic_etag_suffix(http::Coding coding) noexcept;

}  // namespace tarvex::http_compression
