#pragma once

// map: sets request variables from other values by tables of rules. Every `map` of every layer
// applies; all of them are evaluated before any variable is written, so a map reading another
// map's destination sees the value from before this stage ran.

#include "core/stage.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_map {

class MapStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "map";

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    bool has_inverse() const override { return false; }
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

// The forward pass without its coroutine.
void apply_maps(http::HttpContext& context);

}  // namespace tarvex::http_map
