/*
 * Registers the "local" TLS provider with its validator, and hands the leaves queued for a
 * configuration to a background renewal task. Registration settles one authority folder for the
 * providers it makes; load resolves the observability backends and adds the module, whose start
 * takes the queued slots and cancels the previous generation's task. A process-wide token under a
 * mutex links one start to the next.
 */
#include "modules/tls-local/local_tls_loader.hpp"

#include <array>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime.hpp"

#include "modules/tls-local/local_certificate_authority.hpp"
#include "modules/tls-local/local_leaf_renewal.hpp"
#include "modules/tls-local/local_tls_provider.hpp"
#include "types/observability/observability_backends.hpp"
#include "types/tls/tls_block_validator.hpp"

namespace tarvex::tls_local {

namespace {

// The token of the generation whose leaves are renewed; the next start cancels it.
std::mutex generation_lock;
std::shared_ptr<core::CancellationToken> generation_token;

}  // namespace

Result<void> LocalTlsModule::start(const core::ModuleStartContext& context) {
    auto slots = local_leaf_queue().take();
    auto token = core::CancellationToken::create();
    {
        std::lock_guard guard(generation_lock);
        if (generation_token) {
            generation_token->cancel();
        }
        generation_token = token;
    }
    // This return comes after the token swap, so a generation with no local leaves still stops its
    // predecessor's task.
    if (!context.secondary_runtime || slots.empty()) {
        return {};
    }
    // The strand keeps the handlers of the task's timer wait and stop wait from running at the
    // same time on a multi-threaded executor.
    boost::asio::co_spawn(boost::asio::make_strand(context.secondary_runtime->executor()),
                          renew_local_leaves(std::move(slots), std::move(token)),
                          boost::asio::detached);
    return {};
}

bool is_loopback_scope(std::string_view scope) {
    static constexpr std::array<std::string_view, 5> loopback{"host localhost", "host 127.0.0.1",
                                                              "host ::1", "ip 127.", "ip ::1"};
    for (std::string_view marker : loopback) {
        if (scope.find(marker) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

void LocalTlsModuleLoader::register_provider_validators(core::ProviderValidators& validators) {
    validators[{"local", "tls"}] = std::make_shared<tls::TlsBlockValidator>(
        [](const core::ServerConfigurationBlock& block, core::ValidationContext& context) {
            // The diagnostic does not change the result, which is the same default one either way;
            // a block without a scope gets no diagnostic.
            if (context.scope && !is_loopback_scope(*context.scope)) {
                context.diagnostics.push_back(core::ConfigurationDiagnostic{
                    core::DiagnosticKind::BestPracticeViolation,
                    "`provider local` is intended for loopback development and testing; use ACME "
                    "or manual certificates for production hostnames",
                    context.scope, block.span});
            }
            return core::ValidationResult{};
        });
}

core::TypedRegistriesHandle LocalTlsModuleLoader::register_providers(
    core::TypedRegistriesHandle registries) {
    // Resolved once and copied into the factory, so its providers share one folder even when a new
    // private one had to be made under the temporary folder.
    const std::filesystem::path directory = local_ca_directory();
    core::registry_get_or_insert<tls::TlsProviderRegistry>(
        *registries, [&](tls::TlsProviderRegistry& registry) {
            // Making one provider now creates the folder once, before any host needs it.
            (void)LocalTlsProvider(directory);
            registry.register_provider("local", [directory]() -> std::shared_ptr<tls::TlsProvider> {
                return std::make_shared<LocalTlsProvider>(directory);
            });
        });
    return registries;
}

Result<void> LocalTlsModuleLoader::load(
    core::TypedRegistriesHandle registries, core::ModuleList& modules,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    auto emitter = observability::resolve_observability_backends(*registries, *configuration);
    if (!emitter) {
        return tl::unexpected(emitter.error());
    }
    // Filled before the module is added, because the renewal jobs launched by start read this
    // emitter; the error return above leaves the module list unchanged.
    local_tls_emitter().fill_once(std::move(*emitter));
    modules.push_back(std::make_shared<LocalTlsModule>());
    return {};
}

}  // namespace tarvex::tls_local
