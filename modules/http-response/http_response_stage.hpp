#pragma once

// http_response: before any content handler runs, closes the connection (`abort`), refuses
// client addresses (`block`, `allow`) with 403, or answers with the first matching `status`
// rule. Otherwise the request goes on unchanged. Never waits.

#include "core/stage.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_response {

class HttpResponseStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "http_response";

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    bool has_inverse() const override { return false; }
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

// The rule identifier: the name when set, else "status-{code}-rule-{position}".
struct StatusRule;
std::string rule_identifier(const StatusRule& rule);

}  // namespace tarvex::http_response
