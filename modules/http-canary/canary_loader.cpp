/*
 * Hooks the canary feature into the server by adding a validator for `http`, two stage factories
 * and the documentation of the nested directives. register_stages creates one ring cache, which
 * the canary stages it builds share with the loader. A later load empties that cache in place, so
 * it has an effect only once registration has run.
 */
#include "modules/http-canary/canary_loader.hpp"

#include "core/registries.hpp"
#include "modules/http-canary/canary_validator.hpp"
#include "modules/http-canary/stages/canary_stage.hpp"

namespace tarvex::http_canary {

void CanaryModuleLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    // Indexing creates the `http` list if it is absent, and appending leaves validators already in
    // it untouched.
    validators["http"].push_back(std::make_shared<CanaryValidator>());
}

core::TypedRegistriesHandle CanaryModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    cache_ = std::make_shared<CanaryRingCache>();
    // The constraints come from a temporary stage that is then discarded. The factory captures its
    // own shared_ptr, not `this`, so stages can be built without reaching back into the loader,
    // and the stages made by it all receive the same cache.
    core::register_stage<http::HttpContext>(
        *registries, std::string(CanaryStage::stage_name), CanaryStage(cache_).constraints(),
        [cache = cache_] { return std::make_shared<CanaryStage>(cache); });
    core::register_stage<http::HttpContext>(*registries, std::string(CanaryVaryStage::stage_name),
                                            CanaryVaryStage().constraints(),
                                            [] { return std::make_shared<CanaryVaryStage>(); });
    return registries;
}

Result<void> CanaryModuleLoader::load(
    core::TypedRegistriesHandle registries, core::ModuleList& modules,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    (void)registries;
    (void)modules;
    (void)configuration;
    // The pointer is null if load runs before register_stages. Clearing the object, instead of
    // assigning a new one, matters because the registered factory holds its own pointer and would
    // go on using the old cache.
    if (cache_) {
        cache_->clear();
    }
    return {};
}

void CanaryModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    constexpr std::string_view canary = "http_canary";
    constexpr std::string_view cookie = "http_canary_cookie";
    using core::http_directive::doc;
    // No parent context is given, so this entry sits at the top level. Its last argument opens the
    // context under which the entries below are filed, so both must use the same key.
    core::add_directive_doc(
        docs, std::nullopt,
        doc("canary", "canary <name> { ... }",
            "This directive assigns each request to a named variant through a consistent hash "
            "ring and exposes it as a variable, for canary rollouts and A/B testing.",
            canary));
    core::add_directive_doc(
        docs, canary,
        doc("affinity", "affinity ip | cookie <name> | header <name> | hash <variable>",
            "This directive selects the stickiness source for canary variant assignment."));
    core::add_directive_doc(
        docs, canary,
        doc("variant", "variant <name> <weight>",
            "This directive defines a canary variant and its relative weight."));
    // Belongs to the `canary` context and opens a second one for the cookie attributes.
    core::add_directive_doc(
        docs, canary,
        doc("cookie", "cookie <affinity> { ... }",
            "This directive configures the attributes of the canary affinity cookie set when "
            "`set_cookie` is enabled.",
            cookie));
    core::add_directive_doc(docs, cookie,
                            doc("ttl", "ttl <duration>",
                                "This directive sets the lifetime of the canary affinity cookie."));
    core::add_directive_doc(
        docs, cookie,
        doc("path", "path <value>", "This directive sets the path of the canary affinity cookie."));
    core::add_directive_doc(docs, cookie,
                            doc("domain", "domain <value>",
                                "This directive sets the domain of the canary affinity cookie."));
    core::add_directive_doc(
        docs, cookie,
        doc("secure", "secure [bool]",
            "This directive sets the Secure flag on the canary affinity cookie."));
    core::add_directive_doc(
        docs, cookie,
        doc("httponly", "httponly [bool]",
            "This directive sets the HttpOnly flag on the canary affinity cookie."));
    core::add_directive_doc(
        docs, cookie,
        doc("samesite", "samesite <policy>",
            "This directive sets the SameSite policy of the canary affinity cookie."));
}

}  // namespace tarvex::http_canary
