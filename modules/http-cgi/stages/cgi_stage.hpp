#pragma once

// The `cgi` file stage: runs a resolved script as a child process and relays its output.

#include "core/stage.hpp"
#include "modules/http-server/handler/http_file_context.hpp"

namespace tarvex::http_cgi {

class CgiStage final : public core::FileStage {
  public:
    static constexpr std::string_view stage_name = "cgi";
    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override {
        return {core::StageConstraint::before("static_file")};
    }
    boost::asio::awaitable<core::StageResult> run(http::HttpFileContext& context) override;
    bool has_inverse() const override { return false; }
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

// The `cgi_inject` request stage: index.php and index.cgi as directory index names.
class CgiInjectStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "cgi_inject";
    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override {
        return {core::StageConstraint::before("reverse_proxy"),
                core::StageConstraint::after("forward_proxy")};
    }
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    bool has_inverse() const override { return false; }
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

}  // namespace tarvex::http_cgi
