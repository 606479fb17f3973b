#include "modules/tls-manual/manual_tls_loader.hpp"

#include "modules/tls-manual/manual_tls_files.hpp"
#include "modules/tls-manual/manual_tls_provider.hpp"
#include "types/observability/observability_backends.hpp"
#include "types/tls/tls_block_validator.hpp"

namespace tarvex::tls_manual {

void ManualTlsModuleLoader::register_provider_validators(core::ProviderValidators& validators) {
    validators[{"manual", "tls"}] =
        std::make_shared<tls::TlsBlockValidator>(&ManualTlsFilesValidator::validate);
}

core::TypedRegistriesHandle ManualTlsModuleLoader::register_providers(
    core::TypedRegistriesHandle registries) {
    auto provider = std::make_shared<ManualTlsProvider>();
    core::register_provider<tls::TlsProviderRegistry>(
        *registries, "manual",
        [provider]() -> std::shared_ptr<tls::TlsProvider> { return provider; });
    return registries;
}

Result<void> ManualTlsModuleLoader::load(
    core::TypedRegistriesHandle registries, core::ModuleList&,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    auto emitter = observability::resolve_observability_backends(*registries, *configuration);
    if (!emitter) {
        return tl::unexpected(emitter.error());
    }
    manual_tls_emitter().fill_once(std::move(*emitter));
    return {};
}

}  // namespace tarvex::tls_manual
