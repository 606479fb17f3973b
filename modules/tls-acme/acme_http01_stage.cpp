/*
 * Looks for a challenge answer in two steps: first among the answers held in memory, then in the
 * files of the cache folders, if there are any. `run_now` does the first step without waiting, and
 * `run` repeats it before it moves the file search to the blocking pool, so either can be the
 * entry point.
 */
#include "modules/tls-acme/acme_http01_stage.hpp"

#include "core/runtime.hpp"
#include "modules/tls-acme/cache.hpp"
#include "modules/tls-acme/provision/challenge.hpp"

namespace tarvex::tls_acme {

namespace {

core::StageResult answer(http::HttpContext& context, std::string key_authorization) {
    http::HeaderMap headers;
    headers.append("content-type", "application/octet-stream");
    // The size has to be read before the string is moved into the body below.
    headers.append("content-length", std::to_string(key_authorization.size()));
    context.response.reset();
    context.response =
        http::HttpResponse::custom(200, http::HttpVersion::Http11, std::move(headers),
                                   http::HttpBody::from_buffer(std::move(key_authorization)));
    return core::StageControl::Stop;
}

// A live record for the token in one of the generation's cache folders, left there by this
// process or a peer sharing the folder.
std::optional<std::string> recorded_answer(const std::vector<std::filesystem::path>& folders,
                                           const std::string& token) {
    // The clock is read once, so records in all folders are judged against the same moment.
    const std::uint64_t now = unix_now_seconds();
    for (const auto& folder : folders) {
        auto bytes = cache_read_file(folder, http01_challenge_key(token));
        if (!bytes) {
            continue;
        }
        auto record = read_http01_challenge_file(*bytes);
        // A record must expire strictly later than now: one that expires in this very second is
        // already dead. A missing, unreadable or expired record only moves the search on, since a
        // later folder may hold a live one.
        if (record && record->expires_at_unix > now) {
            return std::move(record->key_authorization);
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<core::StageConstraint> AcmeHttp01Stage::constraints() const {
    // Before the redirect to HTTPS: the authority validates over plain HTTP.
    return {core::StageConstraint::before("https_redirect")};
}

// An empty result means that `run` is needed, not that the token is unknown. It is returned only
// after the request and the path prefix have been checked, which is why `run` can use both without
// checking again.
std::optional<core::StageResult> AcmeHttp01Stage::run_now(http::HttpContext& context) {
    if (!context.request) {
        return core::StageControl::Continue;
    }
    const std::string_view path = context.request->uri.path();
    if (!path.starts_with(kAcmeChallengePrefix)) {
        return core::StageControl::Continue;
    }
    if (auto found = http01_answers().find(path.substr(kAcmeChallengePrefix.size()))) {
        return answer(context, std::move(*found));
    }
    if (challenge_folders()->empty()) {
        return core::StageControl::Continue;
    }
    // The cache folders are read on the blocking pool.
    return std::nullopt;
}

boost::asio::awaitable<core::StageResult> AcmeHttp01Stage::run(http::HttpContext& context) {
    if (auto now = run_now(context)) {
        co_return *now;
    }
    std::string token(context.request->uri.path().substr(kAcmeChallengePrefix.size()));
    auto folders = challenge_folders();
    // The job captures the folder handle and the token by value, so it does not reach into the
    // request while it runs on the pool.
    auto job = [folders, token] { return recorded_answer(*folders, token); };
    std::optional<std::optional<std::string>> found = co_await core::blocking_pool().run(job);
    // The outer optional is the pool's result and the inner one the search's; both must be filled
    // before there is an answer to send.
    if (found && *found) {
        co_return answer(context, std::move(**found));
    }
    co_return core::StageControl::Continue;
}

}  // namespace tarvex::tls_acme
