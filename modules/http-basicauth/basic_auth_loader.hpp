#pragma once

// The basic-authentication module: the basicauth stage, the validator of its directives and
// their documentation; every generation sets the process-wide limit on password checks.

#include "core/module.hpp"
#include "modules/http-basicauth/util/password_verification.hpp"

namespace tarvex::http_basicauth {

class BasicAuthLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

// The limit basic_auth_concurrency asks for in the global block.
VerificationLimit concurrency_limit(const core::ServerConfigurationBlock& global);

}  // namespace tarvex::http_basicauth
