#include "modules/tls-http/tls_http_loader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime.hpp"
#include "modules/tls-http/tls_http_tasks.hpp"
#include "types/observability/observability_backends.hpp"
#include "types/tls/tls_block_validator.hpp"

namespace tarvex::tls_http {

namespace {

// The token of the generation whose polling tasks run; the next start cancels it.
std::mutex generation_lock;
std::shared_ptr<core::CancellationToken> generation_token;

}  // namespace

Result<void> TlsHttpModule::start(const core::ModuleStartContext& context) {
    auto state = on_demand_state();
    {
        std::lock_guard guard(state->emitter_lock);
        state->emitter = emitter_;
    }
    if (!context.secondary_runtime)
        return {};
    auto executor = context.secondary_runtime->executor();
    // Polling of the previous generation ends now that this one serves.
    auto token = core::CancellationToken::create();
    {
        std::lock_guard guard(generation_lock);
        if (generation_token)
            generation_token->cancel();
        generation_token = token;
    }
    for (PollRequest& request : poll_queue().take()) {
        if (request.certified_key.expired())
            continue;
        boost::asio::co_spawn(boost::asio::make_strand(executor),
                              tls_http_poll(std::move(request), token, emitter_),
                              boost::asio::detached);
    }
    state->publish_configs();
    state->epoch.fetch_add(1);
    if (state->has_configs() && !state->handler_started.exchange(true)) {
        boost::asio::co_spawn(boost::asio::make_strand(executor), run_on_demand_handler(state),
                              boost::asio::detached);
    }
    return {};
}

void TlsHttpModuleLoader::register_provider_validators(core::ProviderValidators& validators) {
    validators[{"http", "tls"}] = std::make_shared<tls::TlsBlockValidator>(validate_tls_http_block);
}

core::TypedRegistriesHandle TlsHttpModuleLoader::register_providers(
    core::TypedRegistriesHandle registries) {
    core::registry_get_or_insert<tls::TlsProviderRegistry>(
        *registries, [](tls::TlsProviderRegistry& registry) {
            registry.register_provider("http", []() -> std::shared_ptr<tls::TlsProvider> {
                return std::make_shared<TlsHttpProvider>();
            });
        });
    return registries;
}

Result<void> TlsHttpModuleLoader::load(
    core::TypedRegistriesHandle registries, core::ModuleList& modules,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    auto emitter = observability::resolve_observability_backends(*registries, *configuration);
    if (!emitter)
        return tl::unexpected(emitter.error());
    modules.push_back(std::make_shared<TlsHttpModule>(std::move(*emitter)));
    return {};
}

void TlsHttpModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    static constexpr core::DirectiveDoc table[] = {
        {"url", "url <url>",
         "This directive specifies the URL of the remote TLS certificate endpoint.", std::nullopt,
         false, std::nullopt},
        {"refresh_interval", "refresh_interval <duration>",
         "This directive specifies how often to refresh TLS certificates from the remote "
         "endpoint.",
         std::nullopt, false, std::nullopt},
        {"no_verification", "no_verification [bool]",
         "This directive disables TLS certificate verification for the remote certificate "
         "endpoint.",
         std::nullopt, false, std::nullopt},
        {"on_demand", "on_demand [bool]",
         "This directive enables automatic certificate fetching on demand for unknown hostnames.",
         std::nullopt, false, std::nullopt},
        {"on_demand_ask", "on_demand_ask <url>",
         "This directive specifies the approval endpoint URL for on-demand certificate requests.",
         std::nullopt, false, std::nullopt},
        {"on_demand_ask_auth", "on_demand_ask_auth <header>",
         "This directive sets the Authorization header value for the on-demand approval "
         "endpoint.",
         std::nullopt, false, std::nullopt},
        {"on_demand_ask_no_verification", "on_demand_ask_no_verification [bool]",
         "This directive disables TLS verification for the on-demand approval endpoint.",
         std::nullopt, false, std::nullopt},
    };
    for (const auto& doc : table)
        core::add_directive_doc(docs, "tls", doc);
}

}  // namespace tarvex::tls_http
