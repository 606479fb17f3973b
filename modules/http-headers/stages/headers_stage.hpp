#pragma once

// The `headers` stage: on the way in it reads the header rules and CORS settings that apply and
// answers CORS preflights; on the way back it applies the rules and the CORS headers to whatever
// answers the request (a full response, or an error status still waiting for its page).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/stage.hpp"
#include "modules/http-headers/stages/cors.hpp"
#include "modules/http-headers/stages/header_rules.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_headers {

// What the request side leaves for the response side, in the context's extensions.
struct HeadersRequestState {
    std::shared_ptr<const HeaderRules> rules;
    // The interpolated values, by the rules' slots.
    std::vector<std::string> values;
    // The CORS settings when their origins had to be interpolated for this request; otherwise
    // those of `rules` apply.
    std::optional<CorsSettings> own_cors;
    // The request's Origin when it is visible ASCII text; empty otherwise.
    std::string origin;

    const CorsSettings* cors() const noexcept {
        if (own_cors)
            return &*own_cors;
        return rules && rules->cors ? &rules->cors->settings : nullptr;
    }
};

class HeadersStage final : public core::HttpStage {
  public:
    std::string_view name() const override { return "headers"; }
    std::vector<core::StageConstraint> constraints() const override {
        return {core::StageConstraint::before("reverse_proxy")};
    }
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    boost::asio::awaitable<core::InverseResult> run_inverse(http::HttpContext& context) override;
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

// The response side on its own (run_inverse without the coroutine).
void apply_response_headers(http::HttpContext& context);

inline constexpr std::string_view cors_preflight_metric = "tarvex.http.server.cors_preflights";

}  // namespace tarvex::http_headers
