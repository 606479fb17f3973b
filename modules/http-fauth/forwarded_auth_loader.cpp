/*
 * Connects forwarded authentication to the server: it registers one validator in two places,
 * registers a stage factory, applies the process-wide connection limit and supplies the directive
 * documentation. The state handed to the constructor ties these together, since load() writes the
 * limit into the same object that the stages are given. load() reads the configuration by itself
 * and passes over values the validator refuses, so the two must agree on which values are valid.
 */
#include "modules/http-fauth/forwarded_auth_loader.hpp"

#include "modules/http-fauth/forwarded_auth_validator.hpp"
#include "modules/http-fauth/stages/forwarded_auth_stage.hpp"

namespace tarvex::http_fauth {

namespace {

// The static is built on the first call and returned by later ones, so both registration methods
// hand out one object. Sharing it works because the validator has no fields and validate() is
// const.
const std::shared_ptr<ForwardedAuthValidator>& shared_validator() {
    static const auto validator = std::make_shared<ForwardedAuthValidator>();
    return validator;
}

}  // namespace

ForwardedAuthLoader::ForwardedAuthLoader(SharedForwardedAuthState state)
    : state_(std::move(state)) {}

void ForwardedAuthLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void ForwardedAuthLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle ForwardedAuthLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // The factory captures this copy rather than `this`, so making a stage does not depend on the
    // loader still being alive.
    auto state = state_;
    core::register_stage<http::HttpContext>(
        *registries, std::string(ForwardedAuthStage::stage_name),
        ForwardedAuthStage(state).constraints(),
        [state] { return std::make_shared<ForwardedAuthStage>(state); });
    return registries;
}

Result<void> ForwardedAuthLoader::load(
    core::TypedRegistriesHandle, core::ModuleList&,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    if (!configuration) {
        return {};
    }
    // Just the first argument of the first entry counts. Without the directive the limit applied
    // last stays in force.
    const auto* entries = configuration->global_config->find("auth_to_concurrent_conns");
    if (entries == nullptr || entries->empty() || entries->front().args.empty()) {
        return {};
    }
    const core::ServerConfigurationValue& value = entries->front().args[0];
    std::optional<std::uint64_t> wanted;
    // 500 gives 500. 0 is a number but fails the range test, and having no Boolean either it ends
    // in the return below, as `true` does. `false` alone falls through, with `wanted` left empty.
    if (const std::int64_t* n = value.as_number(); n && *n >= 1) {
        wanted = static_cast<std::uint64_t>(*n);
    } else if (const bool* flag = value.as_boolean(); !flag || *flag) {
        return {};  // a value the validator refuses changes nothing
    }
    // false: no limit over all backends.
    if (wanted == applied_) {
        return {};
    }
    applied_ = wanted;
    state_->set_global_limit(wanted);
    return {};
}

void ForwardedAuthLoader::directive_docs(core::DirectiveDocs& docs) {
    // Passed both as the link of auth_to and as the parent of its sub-directives, so the two uses
    // must stay the same.
    constexpr std::string_view parent = "http_auth_to";
    auto top = [&](std::string_view name, std::string_view usage, std::string_view description,
                   bool global_only, std::optional<std::string_view> link) {
        core::add_directive_doc(
            docs, std::nullopt,
            {name, usage, description, core::kHttpProtocols, global_only, link});
    };
    auto sub = [&](std::string_view name, std::string_view usage, std::string_view description) {
        core::add_directive_doc(
            docs, parent, {name, usage, description, core::kHttpProtocols, false, std::nullopt});
    };
    top("auth_to", "auth_to <url> | auth_to { ... }",
        "This directive enables forwarded authentication proxying with backend, copy, and timeout "
        "settings.",
        false, parent);
    top("auth_to_concurrent_conns", "auth_to_concurrent_conns <limit>",
        "This directive sets the global limit for concurrent auth-to backend connections.", true,
        std::nullopt);
    sub("url", "url <url>", "This directive sets the forwarded authentication backend URL.");
    sub("unix", "unix <path>", "This directive sets the Unix socket path for the auth backend.");
    sub("limit", "limit <count>", "This directive sets the per-backend connection limit for auth.");
    sub("idle_timeout", "idle_timeout <duration>",
        "This directive sets the idle timeout for auth backend connections.");
    sub("no_verification", "no_verification [bool]",
        "This directive disables TLS certificate verification for the auth backend.");
    sub("copy", "copy <header>...",
        "This directive copies headers from the auth response to the original request.");
    sub("request_header",
        "request_header +Name <value> | request_header -Name | request_header Name <value>",
        "This directive adds, removes, or replaces a header on the request sent to the auth "
        "backend.");
    sub("last", "last [bool]", "This directive stops processing further auth_to entries on match.");
    sub("intercept_errors", "intercept_errors [bool]",
        "This directive enables interception of upstream error responses for custom handling.");
    sub("append_uri", "append_uri [bool]",
        "This directive enables appending the URI to the backend URL.");
}

}  // namespace tarvex::http_fauth
