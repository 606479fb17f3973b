#include "modules/http-proxy/proxy_loader.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "core/layered_configuration.hpp"
#include "core/registries.hpp"
#include "core/stage.hpp"
#include "http-client/pool.hpp"
#include "http-client/tls_client.hpp"
#include "modules/http-proxy/proxy_module.hpp"
#include "modules/http-proxy/proxy_settings.hpp"
#include "modules/http-proxy/proxy_validator.hpp"
#include "modules/http-proxy/reverse_proxy_stage.hpp"
#include "modules/http-proxy/selection/forward.hpp"
#include "types/observability/observability_backends.hpp"

namespace tarvex::http_proxy {

namespace {

std::atomic<std::uint64_t> global_limit{16384};

std::uint64_t processors() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

const std::shared_ptr<ProxyConfigurationValidator>& shared_validator() {
    static const auto v = std::make_shared<ProxyConfigurationValidator>();
    return v;
}

}  // namespace

std::uint64_t global_connection_limit() {
    return global_limit.load();
}

std::uint64_t local_connection_limit(std::uint64_t global, std::uint64_t cpus) {
    cpus = cpus == 0 ? 1 : cpus;
    return (global + cpus - 1) / cpus;
}

void ReverseProxyLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void ReverseProxyLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle ReverseProxyLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    state_ = std::make_shared<ProxySharedState>();
    auto state = state_;
    core::register_stage<http::HttpContext>(*registries, "reverse_proxy", {}, [state] {
        return std::make_shared<ReverseProxyStage>(state);
    });
    return registries;
}

Result<void> ReverseProxyLoader::load(
    core::TypedRegistriesHandle registries, core::ModuleList& modules,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    if (configuration && configuration->global_config) {
        if (const auto* entries = configuration->global_config->find("proxy_concurrent_conns");
            entries && !entries->empty() && !entries->front().args.empty()) {
            if (const auto* n = entries->front().args.front().as_number(); n && *n >= 1)
                global_limit.store(static_cast<std::uint64_t>(*n));
        }
    }
    // One count for the whole process; each worker may always hold its share of it, and
    // borrows what the others leave unused.
    http_client::set_pool_global_limit(global_limit.load());
    http_client::set_pool_local_limit(local_connection_limit(global_limit.load(), processors()));
    clear_ca_bundle_cache();
    // Circuits, latency averages and connection counts carry over; balancers, retry budgets and
    // health states start afresh with the generation.
    selection::selection_state().reset_generation();
    http_client::reset_upstream_tls_caches();
    if (registries && configuration) {
        auto emitter = observability::resolve_observability_backends(*registries, *configuration);
        if (!emitter)
            return tl::unexpected(emitter.error());
        modules.push_back(std::make_shared<ReverseProxyModule>(std::move(*emitter)));
    }
    return {};
}

void ReverseProxyLoader::directive_docs(core::DirectiveDocs& docs) {
    proxy_directive_docs(docs);
}

}  // namespace tarvex::http_proxy
