#pragma once

// The http-cache module: the `cache` stage, its validator and its directive documentation.

#include "core/module.hpp"

namespace tarvex::http_cache {

class HttpCacheModuleLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
    void directive_docs(core::DirectiveDocs& docs) override;
    // Writes what is still queued for disk: the writer may have been stopped with its runtime.
    ~HttpCacheModuleLoader() override;

  private:
    bool module_added_ = false;
};

}  // namespace tarvex::http_cache
