#pragma once

// The abuse_protection stage: attaches the request's abuse-protection configuration (so that
// events reported later in the request count under it), refuses banned clients with 403, and
// reports custom events of trap locations and error-rate events of the response.

#include <memory>
#include <optional>
#include <string>

#include "core/layered_configuration.hpp"
#include "core/stage.hpp"
#include "modules/http-abuseban/abuse_registry.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_abuseban {

// What one configuration asks of the stage, derived once per layer list.
struct AbuseProtectionSettings {
    // None: no protection configured (or a block that fails to read).
    std::shared_ptr<const AbuseProtectionConfig> config;
    bool log_rejections = false;
    // The custom event every request of the scope reports.
    std::optional<std::string> custom_event;

    static AbuseProtectionSettings derive(const core::LayeredConfiguration& configuration);
};

// The configuration an effective abuse_protection entry gives; none when it gives none.
std::optional<AbuseProtectionConfig> read_abuse_protection(
    const core::ServerConfigurationDirectiveEntry& entry, bool* log_rejections = nullptr);

class AbuseProtectionStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "abuse_protection";

    explicit AbuseProtectionStage(std::shared_ptr<AbuseRegistry> registry);

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    boost::asio::awaitable<core::InverseResult> run_inverse(http::HttpContext& context) override;
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;

    // The forward pass, without waiting.
    core::StageResult run_sync(http::HttpContext& context);
    void run_inverse_sync(http::HttpContext& context);

  private:
    std::shared_ptr<AbuseRegistry> registry_;
};

}  // namespace tarvex::http_abuseban
