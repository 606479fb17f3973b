#pragma once

// The http-cache module: the `cache` stage, its validator and its directive documentation.

#include "core/module.hpp"

namespace tarvex::http_cache {

class HttpCacheModuleLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::http_cache
