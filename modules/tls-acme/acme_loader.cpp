/*
 * Plugs ACME into the server: a validator for `tls` blocks, the certificate provider, the HTTP-01
 * stage and the module object. It also stores the registries and the emitter through setters, so
 * that code outside this class can get at them without being handed them.
 */
#include "modules/tls-acme/acme_loader.hpp"

#include "modules/tls-acme/acme_http01_stage.hpp"
#include "modules/tls-acme/acme_log.hpp"
#include "modules/tls-acme/acme_validator.hpp"
#include "modules/tls-acme/dns01.hpp"
#include "modules/tls-acme/module.hpp"
#include "modules/tls-acme/provider.hpp"
#include "types/observability/observability_backends.hpp"
#include "types/tls/tls_block_validator.hpp"

namespace tarvex::tls_acme {

void AcmeModuleLoader::register_provider_validators(core::ProviderValidators& validators) {
    validators[{"acme", "tls"}] = std::make_shared<tls::TlsBlockValidator>(
        [](const core::ServerConfigurationBlock& block, core::ValidationContext& context) {
            return validate_acme_directives(block, context);
        });
}

core::TypedRegistriesHandle AcmeModuleLoader::register_providers(
    core::TypedRegistriesHandle registries) {
    // The DNS providers register into the same registries; the `acme` build looks them up.
    set_acme_registries(registries);
    // The factory captures this one provider, so every call of it returns the same instance. The
    // stage factory further down differs: it makes a new stage on each call.
    auto provider = std::make_shared<AcmeTlsProvider>();
    core::register_provider<tls::TlsProviderRegistry>(
        *registries, "acme",
        [provider]() -> std::shared_ptr<tls::TlsProvider> { return provider; });
    return registries;
}

core::TypedRegistriesHandle AcmeModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // A temporary stage is built just to read its constraints, which keeps the ordering rule in
    // the stage class alone.
    core::register_stage<http::HttpContext>(*registries, std::string(AcmeHttp01Stage::stage_name),
                                            AcmeHttp01Stage().constraints(),
                                            [] { return std::make_shared<AcmeHttp01Stage>(); });
    return registries;
}

Result<void> AcmeModuleLoader::load(
    core::TypedRegistriesHandle registries, core::ModuleList& modules,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    // The emitter is resolved before anything is stored, so on failure this call changes neither
    // the emitter nor the registries and adds no module. Without registries or a configuration,
    // both stay as they are and the module is still added.
    if (registries && configuration) {
        auto emitter = observability::resolve_observability_backends(*registries, *configuration);
        if (!emitter) {
            return tl::unexpected(emitter.error());
        }
        set_acme_emitter(std::move(*emitter));
        set_acme_registries(registries);
    }
    modules.push_back(std::make_shared<AcmeModule>());
    return {};
}

}  // namespace tarvex::tls_acme
