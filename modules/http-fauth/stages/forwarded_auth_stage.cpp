/*
 * Runs forwarded authentication for one request: the auth_to entries in force are turned into
 * records, and each record's backend is asked in turn, awaited before the next one starts. The
 * first answer that is an error or a Stop ends the walk, so later backends are not contacted. When
 * the records cannot be read, the request is refused with a 500 before any backend is asked.
 */
#include "modules/http-fauth/stages/forwarded_auth_stage.hpp"

#include <fmt/format.h>

#include "core/layered_configuration.hpp"
#include "modules/http-fauth/stages/auth_subrequest.hpp"
#include "modules/http-fauth/util/forwarded_auth_settings.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/request_log.hpp"

namespace tarvex::http_fauth {

namespace obs = observability;

std::vector<core::StageConstraint> ForwardedAuthStage::constraints() const {
    // Before the cache: a cached answer must not be served without asking the backend.
    return {core::StageConstraint::before("reverse_proxy"),
            core::StageConstraint::before("forward_proxy"), core::StageConstraint::before("cache"),
            core::StageConstraint::after("basicauth")};
}

bool ForwardedAuthStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "auth_to");
}

// Each layer visited overwrites found, so the visitor returns it to end the walk at the first
// layer that has auth_to.
bool ForwardedAuthStage::skips(const http::HttpContext& context) const {
    bool found = false;
    context.configuration.visit_layers([&](const core::ServerConfigurationBlock& block) {
        found = block.has("auth_to");
        return found;
    });
    return !found;
}

boost::asio::awaitable<core::StageResult> ForwardedAuthStage::run(http::HttpContext& context) {
    auto records = collect_forwarded_auth_settings(context);
    if (!records) {
        const std::string& error = records.error().message();
        obs::emit_request_log(context, "tarvex-http-fauth", obs::log_level::Error,
                              fmt::format("fauth: configuration error: {}", error),
                              "Forwarded auth configuration error", {{"error.message", error}});
        context.response = http::HttpResponse::builtin_error(500);
        co_return core::StageControl::Stop;
    }
    // An empty list, as `auth_to false` yields, falls through to Continue. Errors and Stop are
    // handed back unchanged, with the response slot as the sub-request left it.
    for (const ForwardedAuthSettings& record : *records) {
        core::StageResult result = co_await send_auth_subrequest(context, record, *state_);
        if (!result || *result == core::StageControl::Stop) {
            co_return result;
        }
    }
    co_return core::StageControl::Continue;
}

}  // namespace tarvex::http_fauth
