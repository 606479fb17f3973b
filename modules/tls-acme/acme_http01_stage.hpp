#pragma once

// acme_http01: answers the authority's HTTP-01 requests under
// "/.well-known/acme-challenge/" with the key authorization of the token in flight; other
// paths, and tokens not in flight, go on through the pipeline.

#include "core/stage.hpp"
#include "types/http/http_context.hpp"
#include "types/http/unmatched_host_stage.hpp"

namespace tarvex::tls_acme {

inline constexpr std::string_view kAcmeChallengePrefix = "/.well-known/acme-challenge/";

// The authority asks for whichever name it validates, which the port's host blocks may not name.
class AcmeHttp01Stage final : public core::HttpStage, public http::AnswersUnmatchedHosts {
  public:
    static constexpr std::string_view stage_name = "acme_http01";

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    bool has_inverse() const override { return false; }
};

}  // namespace tarvex::tls_acme
