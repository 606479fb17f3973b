/*
 * Plugs the HTTP cache into the server: configuration checks, the request stage, the background
 * module and the directive documentation. The validator and the stage are shared objects, handed
 * out by shared pointer. Persistence goes through the state returned by persistence_state(): each
 * load may give it a new emitter, the module added by the first load starts its writer, and the
 * destruction of the loader flushes it.
 */
#include "modules/http-cache/cache_loader.hpp"

#include "core/directive_doc.hpp"
#include "core/registries.hpp"
#include "types/observability/observability_backends.hpp"
#include "modules/http-cache/cache_module.hpp"
#include "modules/http-cache/cache_validator.hpp"
#include "modules/http-cache/stage/cache_stage.hpp"
#include "modules/http-cache/store/persist/writer.hpp"

namespace tarvex::http_cache {

namespace {

// The static is built on the first call, and C++ makes that thread-safe. Callers copy the pointer,
// so the general list and the protocol list hold the same object.
const std::shared_ptr<CacheValidator>& shared_validator() {
    static const auto validator = std::make_shared<CacheValidator>();
    return validator;
}

}  // namespace

void HttpCacheModuleLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

// The same validator goes in here as in the general list, so state added to it would be shared by
// both uses.
void HttpCacheModuleLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle HttpCacheModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // One stage for every pipeline of every generation: its zones outlive reloads.
    auto stage = std::make_shared<CacheStage>();
    // The factory captures the pointer by value: the registry keeps the stage alive after this
    // function returns, and each call of the factory yields that same object instead of a new one.
    // State kept in the stage is therefore shared by the pipelines that use it and must cope with
    // concurrent requests.
    core::register_stage<http::HttpContext>(*registries, "cache", stage->constraints(),
                                            [stage] { return stage; });
    // The registry is changed in place, and the handle that came in is passed back.
    return registries;
}

// May be called again with a new configuration. The emitter is replaced each time one can be
// resolved, while the module is added just once per loader. It reports success in every case, even
// without registries or a configuration.
Result<void> HttpCacheModuleLoader::load(
    core::TypedRegistriesHandle registries, core::ModuleList& modules,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    // Persistence metrics and logs belong to no request: they go to this generation's
    // exporters.
    if (registries && configuration) {
        // When no backends are resolved, loading goes on and the emitter set earlier, if any,
        // stays in place.
        if (auto emitter =
                observability::resolve_observability_backends(*registries, *configuration)) {
            persistence_state().set_emitter(std::move(*emitter));
        }
    }
    // One module per process: later generations add none, so the writer starts once.
    if (!module_added_) {
        // The flag is set after the push, so if the push throws, a later load can try again.
        modules.push_back(std::make_shared<HttpCacheModule>());
        module_added_ = true;
    }
    return {};
}

// The flush does not depend on module_added_, so it is also called when no load ever added the
// module.
HttpCacheModuleLoader::~HttpCacheModuleLoader() {
    persistence_state().final_flush();
}

// The documentation has two levels. The `cache` entry has no parent and names "http_cache" as the
// block it opens; the nested entries are then filed under that same name. Both strings must stay
// equal, or the nested directives would no longer belong to the block that `cache` refers to.
void HttpCacheModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    using core::DirectiveDoc;
    constexpr auto http = core::kHttpProtocols;
    core::add_directive_doc(
        docs, std::nullopt,
        DirectiveDoc{"cache", "cache [bool] | cache { ... }",
                     "This directive enables or configures HTTP response caching with zone, "
                     "policy, and purge settings.",
                     http, false, "http_cache"});
    // A flat list: each row has an empty last field, so none opens a block of its own. That is why
    // control_plane_url, shared_secret and node_id stand beside purge_propagation here, although
    // the settings code reads them from inside its block.
    static constexpr DirectiveDoc nested[] = {
        {"max_entries", "max_entries <count>",
         "This directive sets the maximum number of cache entries.", core::kHttpProtocols, false,
         std::nullopt},
        {"max_response_size", "max_response_size <bytes>",
         "This directive sets the maximum response body size in bytes for caching.",
         core::kHttpProtocols, false, std::nullopt},
        {"zone", "zone <name> | zone <name> { ... }",
         "This directive assigns a host to a named cache zone or defines a named zone at global "
         "scope.",
         core::kHttpProtocols, false, std::nullopt},
        {"vary", "vary <header>...",
         "This directive adds request header names to include in the cache key.",
         core::kHttpProtocols, false, std::nullopt},
        {"vary_cookies", "vary_cookies <cookie>...",
         "This directive adds cookie names to include in the cache key.", core::kHttpProtocols,
         false, std::nullopt},
        {"ignore", "ignore <header>...",
         "This directive strips response headers from the cached representation.",
         core::kHttpProtocols, false, std::nullopt},
        {"litespeed_override_cache_control", "litespeed_override_cache_control [bool]",
         "This directive allows X-LiteSpeed-Cache-Control to override standard Cache-Control "
         "headers.",
         core::kHttpProtocols, false, std::nullopt},
        {"emit_litespeed_headers", "emit_litespeed_headers [bool]",
         "This directive enables X-LiteSpeed-Cache response headers on cached responses.",
         core::kHttpProtocols, false, std::nullopt},
        {"ignore_request_cache_control", "ignore_request_cache_control [bool]",
         "This directive ignores client Cache-Control and Pragma headers.", core::kHttpProtocols,
         false, std::nullopt},
        {"enable_stale_while_revalidate", "enable_stale_while_revalidate [bool]",
         "This directive enables serving stale responses while revalidating in the background.",
         core::kHttpProtocols, false, std::nullopt},
        {"enable_stale_if_error", "enable_stale_if_error [bool]",
         "This directive enables serving stale responses when the backend is unavailable.",
         core::kHttpProtocols, false, std::nullopt},
        {"coalesce_timeout", "coalesce_timeout <seconds>",
         "This directive sets how long a coalesced request waits for the in-flight fetch leader "
         "before fetching upstream itself.",
         core::kHttpProtocols, false, std::nullopt},
        {"purge_method", "purge_method [bool]",
         "This directive enables PURGE HTTP method for cache invalidation.", core::kHttpProtocols,
         false, std::nullopt},
        {"purge_allowed_ips", "purge_allowed_ips <ip-or-cidr>...",
         "This directive restricts cache PURGE requests to specific IPs or CIDR ranges.",
         core::kHttpProtocols, false, std::nullopt},
        {"purge_propagation", "purge_propagation [bool] | purge_propagation { ... }",
         "This directive enables multi-instance purge propagation with control-plane settings.",
         core::kHttpProtocols, false, std::nullopt},
        {"control_plane_url", "control_plane_url <url>",
         "This directive sets the control-plane URL for purge propagation.", core::kHttpProtocols,
         false, std::nullopt},
        {"shared_secret", "shared_secret <value>",
         "This directive sets the shared secret for inter-node purge authentication.",
         core::kHttpProtocols, false, std::nullopt},
        {"node_id", "node_id <id>",
         "This directive sets the node identifier for purge propagation.", core::kHttpProtocols,
         false, std::nullopt},
    };
    // Rows are added in the order of the array, so documenting another nested directive takes just
    // one more row.
    for (const DirectiveDoc& record : nested) {
        core::add_directive_doc(docs, "http_cache", record);
    }
}

}  // namespace tarvex::http_cache
