#pragma once

// The FastCGI stages: `fcgi` in the file pipeline for scripts matched by extension, and
// `fcgi_pass` in the request pipeline for configurations that pass every request (and that
// puts index.php in front of the index names for the others).

#include <optional>

#include "core/stage.hpp"
#include "modules/http-fcgi/client/fastcgi_client.hpp"
#include "modules/http-fcgi/util/fastcgi_configuration.hpp"
#include "modules/http-server/handler/http_file_context.hpp"

namespace tarvex::http_fcgi {

// Hands the request to the back end and puts the answer (or 503) into the context.
// `request` and `environment` are the caller's, used up by the exchange, and `script_file` the
// resolved script of the file stage (null for the pass stage): all must stay while the exchange
// runs (the caller's frame holds them; moving them into this one would cost a copy of each).
boost::asio::awaitable<core::StageResult> fastcgi_exchange(
    FastCgiClientState& state, http::HttpContext& context,
    const FastCgiConfiguration& configuration, http::HttpRequest& request,
    http_cgi::GatewayEnvironment& environment, const std::filesystem::path* script_file);

class FastCgiFileStage final : public core::FileStage {
  public:
    static constexpr std::string_view stage_name = "fcgi";
    explicit FastCgiFileStage(SharedFastCgiClientState state) : state_(std::move(state)) {}
    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override {
        return {core::StageConstraint::before("static_file")};
    }
    boost::asio::awaitable<core::StageResult> run(http::HttpFileContext& context) override;
    bool has_inverse() const override { return false; }
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;

  private:
    SharedFastCgiClientState state_;
};

class FastCgiPassStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "fcgi_pass";
    explicit FastCgiPassStage(SharedFastCgiClientState state) : state_(std::move(state)) {}
    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override {
        return {core::StageConstraint::before("reverse_proxy"),
                core::StageConstraint::after("forward_proxy")};
    }
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    // Without a coroutine when no entry passes the request on (the usual `fcgi` site, whose
    // entries only add their index files here and leave the scripts to the file stage).
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    bool has_inverse() const override { return false; }
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;

  private:
    SharedFastCgiClientState state_;
};

}  // namespace tarvex::http_fcgi
