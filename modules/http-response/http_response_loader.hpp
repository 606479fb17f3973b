#pragma once

// The response module: the `http_response` and `early_hints` stages, their validator and the
// documentation of their directives. It keeps no per-generation state and starts nothing.

#include "core/module.hpp"

namespace tarvex::http_response {

class HttpResponseLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

void response_directive_docs(core::DirectiveDocs& docs);

}  // namespace tarvex::http_response
