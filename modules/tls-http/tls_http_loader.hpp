#pragma once

// The `tls-http` module: the `http` provider, its `tls` block validator and directives, and the
// running module that starts the polling and on-demand work.

#include "core/module.hpp"
#include "modules/tls-http/tls_http_provider.hpp"

namespace tarvex::tls_http {

class TlsHttpModule final : public core::Module {
  public:
    TlsHttpModule(observability::SharedObservabilityEmitter emitter)
        : emitter_(std::move(emitter)) {}
    std::string_view name() const override { return "tls-http"; }
    std::any as_any() override { return std::any(static_cast<TlsHttpModule*>(this)); }
    Result<void> start(const core::ModuleStartContext& context) override;

  private:
    observability::SharedObservabilityEmitter emitter_;
};

class TlsHttpModuleLoader final : public core::ModuleLoader {
  public:
    void register_provider_validators(core::ProviderValidators& validators) override;
    core::TypedRegistriesHandle register_providers(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::tls_http
