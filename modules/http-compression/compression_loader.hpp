#pragma once

// The dynamic compression module: the `dynamic_compression` stage, its validator and the
// documentation of `dynamic_compressed`. It starts nothing.

#include "core/module.hpp"

namespace tarvex::http_compression {

class DynamicCompressionModuleLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::http_compression
