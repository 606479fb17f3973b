#pragma once

// The `scgi` request stage: one new connection per request to an SCGI back end.

#include "core/stage.hpp"

namespace tarvex::http_scgi {

class ScgiStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "scgi";
    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override {
        return {core::StageConstraint::before("reverse_proxy"),
                core::StageConstraint::after("forward_proxy")};
    }
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    bool has_inverse() const override { return false; }
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

}  // namespace tarvex::http_scgi
