#pragma once

// The buffer module: the `buffer` stage, its validator and the documentation of its two
// directives.

#include "core/module.hpp"

namespace tarvex::http_buffer {

class BufferModuleLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::http_buffer
