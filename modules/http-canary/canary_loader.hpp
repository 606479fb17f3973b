#pragma once

// The canary module: the `canary` stage with its ring cache, the validator of `canary` blocks
// and the documentation of their directives. Every configuration generation empties the ring
// cache; nothing else is kept and nothing is started.

#include <memory>

#include "core/module.hpp"

namespace tarvex::http_canary {

class CanaryRingCache;

class CanaryModuleLoader final : public core::ModuleLoader {
  public:
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
    void directive_docs(core::DirectiveDocs& docs) override;

    // Null until register_stages has run.
    const std::shared_ptr<CanaryRingCache>& ring_cache() const noexcept { return cache_; }

  private:
    std::shared_ptr<CanaryRingCache> cache_;
};

}  // namespace tarvex::http_canary
