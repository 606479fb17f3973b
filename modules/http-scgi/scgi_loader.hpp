/*
 * Plugs SCGI support into the server by overriding the hooks of core::ModuleLoader.
 */
#pragma once

// The SCGI module: the `scgi` stage, its validator and its directive documentation.

#include "core/module.hpp"
#include "core/validation.hpp"

namespace tarvex::http_scgi {

class ScgiValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

class ScgiModuleLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    // The other hooks fill an object passed by reference; this one takes the handle by value and
    // returns the handle to go on with.
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::http_scgi
