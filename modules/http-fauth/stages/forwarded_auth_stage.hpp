#pragma once

// forwarded_auth: asks the authentication backend of every auth_to entry that applies to a
// request, innermost scope first; the request goes on only when every one of them allows it.

#include "core/stage.hpp"
#include "modules/http-fauth/util/forwarded_auth_state.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_fauth {

class ForwardedAuthStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "forwarded_auth";

    explicit ForwardedAuthStage(SharedForwardedAuthState state) : state_(std::move(state)) {}

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    bool skips(const http::HttpContext& context) const override;
    bool has_inverse() const override { return false; }
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;

  private:
    SharedForwardedAuthState state_;
};

}  // namespace tarvex::http_fauth
