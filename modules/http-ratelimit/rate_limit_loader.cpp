/*
 * Plugs rate limiting into the server: it hands over the validator, the stage and the directive
 * documentation, and gives each load a new RateLimitModule. The stage state is made once per
 * register_stages call and captured by the stage factory, so stages built from one registration
 * share their limiter instances and log suppression, whichever configuration they serve. The
 * module keeps no data; its start passes on the executor that the back-end runtime needs.
 */
#include "modules/http-ratelimit/rate_limit_loader.hpp"

#include "core/runtime.hpp"
#include "modules/http-ratelimit/backends/runtime/backend_runtime.hpp"
#include "modules/http-ratelimit/rate_limit_config.hpp"
#include "modules/http-ratelimit/rate_limit_stage.hpp"

namespace tarvex::http_ratelimit {

namespace {

// General and protocol validation get the same object. The function-local static is built on first
// use, and C++ makes that initialisation thread-safe; since it is shared, the validator must not
// keep state between calls.
const std::shared_ptr<RateLimitValidator>& shared_validator() {
    static const auto validator = std::make_shared<RateLimitValidator>();
    return validator;
}

}  // namespace

Result<void> RateLimitModule::start(const core::ModuleStartContext& context) {
    // The secondary runtime is optional: without one nothing is captured and start still succeeds.
    if (context.secondary_runtime) {
        capture_backend_runtime(context.secondary_runtime->executor());
    }
    return {};
}

void RateLimitLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void RateLimitLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle RateLimitLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    auto state = std::make_shared<RateLimitStageState>();
    // The RateLimitStage built here is a temporary that serves to read the ordering constraints.
    // Requests are handled by the stages the lambda makes, and these hold the same state.
    core::register_stage<http::HttpContext>(
        *registries, std::string(RateLimitStage::stage_name), RateLimitStage(state).constraints(),
        [state] { return std::make_shared<RateLimitStage>(state); });
    return registries;
}

Result<void> RateLimitLoader::load(core::TypedRegistriesHandle, core::ModuleList& modules,
                                   std::shared_ptr<const core::ServerConfiguration>) {
    // Neither the registries nor the configuration is read: rules are derived later from the
    // configuration of each request.
    modules.push_back(std::make_shared<RateLimitModule>());
    return {};
}

void RateLimitLoader::directive_docs(core::DirectiveDocs& docs) {
    const core::HttpDirectiveDocAdder add(docs);
    // These two names tie parents to children: a block passes its name as the last argument, and
    // its sub-directives pass the same name first. Top-level directives pass nullopt there.
    constexpr std::string_view rule = "http_rate_limit";
    constexpr std::string_view backend = "http_ratelimit_backend";
    add(std::nullopt, "rate_limit", "rate_limit { ... }",
        "This directive configures rate limiting with rate, burst, key, deny status, bucket TTL, "
        "max buckets, throttle, log rejections, and zone settings.",
        rule);
    add(rule, "rate", "rate <count>", "This directive sets the rate limit in requests per second.");
    add(rule, "burst", "burst <count>", "This directive sets the burst size for the rate limiter.");
    add(rule, "key", "key <type>",
        "This directive selects the rate limit key type: remote_address, uri, or "
        "request.header.<name>.");
    add(rule, "deny_status", "deny_status <code>",
        "This directive sets the HTTP status code returned when rate limit is exceeded.");
    add(rule, "bucket_ttl", "bucket_ttl <duration>",
        "This directive sets the TTL for rate limit buckets.");
    add(rule, "max_buckets", "max_buckets <count>",
        "This directive sets the maximum number of rate limit buckets.");
    add(rule, "throttle", "throttle [bool]",
        "This directive enables throttling instead of denying requests when rate limit is "
        "exceeded.");
    add(rule, "log_rejections", "log_rejections [bool]",
        "This directive re-enables per-request rate limit rejection debug logs for forensics. "
        "Defaults to off; only the first rejection per key per minute is logged.");
    add(rule, "zone", "zone <name>", "This directive assigns or defines a named rate limit zone.");
    add(std::nullopt, "rate_limit_backend", "rate_limit_backend { ... }",
        "This directive configures the rate limit storage backend (memory or Redis/Valkey). "
        "Inherits from global scope when not set.",
        backend);
    add(backend, "type", "type <memory|redis>",
        "This directive selects the rate limit backend type.");
    add(backend, "url", "url <redis-url>",
        "This directive sets the Redis/Valkey URL (required for redis backends).");
    add(backend, "key_prefix", "key_prefix <prefix>",
        "This directive sets the prefix for Redis rate limit keys.");
    add(backend, "timeout", "timeout <duration>",
        "This directive sets the per-request timeout for Redis operations.");
    add(backend, "fail_open", "fail_open [bool]",
        "This directive controls whether Redis errors allow (true, default) or deny (false) "
        "requests.");
}

}  // namespace tarvex::http_ratelimit
