#pragma once

// client_ip_from_header: when the directly connected peer is a trusted proxy, the client address
// becomes the one the proxy reports in x-forwarded-for or forwarded, so that every later stage
// (and the access log) sees the real client.

#include "core/stage.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_server {

class ClientIpStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "client_ip_from_header";

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    // In a port's pipeline only when the directive appears somewhere in its configuration.
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
    bool has_inverse() const override { return false; }
};

// The rewrite itself, without the coroutine: true when the client address was replaced.
bool rewrite_client_address(http::HttpContext& context);

}  // namespace tarvex::http_server
