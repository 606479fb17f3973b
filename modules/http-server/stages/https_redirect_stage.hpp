#pragma once

// https_redirect: on a port that has an HTTPS counterpart, a plain-HTTP request is answered with
// a permanent redirect (308, so the method and body are kept) to the same target on https://.

#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/stage.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_server {

class HttpsRedirectStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "https_redirect";

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    // Requests that cannot be redirected whatever their head says: no HTTPS counterpart, already
    // encrypted, or received on the HTTPS port itself.
    bool skips(const http::HttpContext& context) const override;
    bool has_inverse() const override { return false; }
};

// The redirect target for the request, none when it is not to be redirected, or the error
// "Invalid redirect URL: failed to parse header value".
Result<std::optional<std::string>> https_redirect_location(const http::HttpContext& context);

// Removes a trailing ":port" (a decimal number up to 65535, optionally after "+") from a host.
std::string_view strip_port(std::string_view host) noexcept;

}  // namespace tarvex::http_server
