#pragma once

// early_hints: sends one 103 Early Hints response carrying the configured `link` values through
// the request's early-hints handle, then lets the request go on. Without a handle, or when the
// driver cannot send, it logs one warning and the request is served normally.

#include "core/stage.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_response {

class EarlyHintsStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "early_hints";

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    bool skips(const http::HttpContext& context) const override;
    bool has_inverse() const override { return false; }
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

}  // namespace tarvex::http_response
