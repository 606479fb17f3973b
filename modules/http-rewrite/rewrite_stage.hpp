#pragma once

// rewrite: applies the rewrite rules of every scope of the request, the innermost first, to the
// request's path and query, and writes the final URL back into the request, so that the later
// stages and the file pipeline see it. The configuration is not looked up again. A rule whose
// result is not an absolute path, or climbs above "/", ends the request with 400.

#include "core/stage.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_rewrite {

class RewriteStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "rewrite";

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    // Without file-system conditions the pass never waits.
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    bool has_inverse() const override { return false; }
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

}  // namespace tarvex::http_rewrite
