#include "modules/tls-acme/acme_http01_stage.hpp"

#include "modules/tls-acme/provision/challenge.hpp"

namespace tarvex::tls_acme {

std::vector<core::StageConstraint> AcmeHttp01Stage::constraints() const {
    // Before the redirect to HTTPS: the authority validates over plain HTTP.
    return {core::StageConstraint::before("https_redirect")};
}

std::optional<core::StageResult> AcmeHttp01Stage::run_now(http::HttpContext& context) {
    if (!context.request) {
        return core::StageControl::Continue;
    }
    const std::string_view path = context.request->uri.path();
    if (!path.starts_with(kAcmeChallengePrefix)) {
        return core::StageControl::Continue;
    }
    auto answer = http01_answers().find(path.substr(kAcmeChallengePrefix.size()));
    if (!answer) {
        return core::StageControl::Continue;
    }
    http::HeaderMap headers;
    headers.append("content-type", "application/octet-stream");
    headers.append("content-length", std::to_string(answer->size()));
    context.response.reset();
    context.response =
        http::HttpResponse::custom(200, http::HttpVersion::Http11, std::move(headers),
                                   http::HttpBody::from_buffer(std::move(*answer)));
    return core::StageControl::Stop;
}

boost::asio::awaitable<core::StageResult> AcmeHttp01Stage::run(http::HttpContext& context) {
    co_return *run_now(context);
}

}  // namespace tarvex::tls_acme
