#pragma once

// The `reverse_proxy` stage: it builds the request's proxy settings, forwards the request to
// its upstream through the outbound client, and answers with the upstream's response (its body
// streamed, truncation noticed) or with 502, 503 or 504 for the failure.

#include <memory>

#include "core/stage.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_proxy {

struct ProxySharedState;

class ReverseProxyStage final : public core::HttpStage {
  public:
    explicit ReverseProxyStage(std::shared_ptr<ProxySharedState> state)
        : state_(std::move(state)) {}

    std::string_view name() const override { return "reverse_proxy"; }
    std::vector<core::StageConstraint> constraints() const override { return {}; }
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    bool has_inverse() const override { return false; }
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;

  private:
    std::shared_ptr<ProxySharedState> state_;
};

// Whether a method may be sent again after a failed attempt (and is reported idempotent).
bool is_repeatable_method(std::string_view method);

}  // namespace tarvex::http_proxy
