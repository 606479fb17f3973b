#pragma once

// The variables module: the `variables` stage (set_var in the forward pass, log_field in the
// response pass), their validator and the documentation of the five directives. It keeps
// nothing between requests and starts nothing.

#include "core/module.hpp"

namespace tarvex::http_variables {

class VariablesModuleLoader final : public core::ModuleLoader {
  public:
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::http_variables
