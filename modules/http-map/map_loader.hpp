#pragma once

// The map module: the `map` stage, the validator of `map` blocks and the documentation of
// `map` and `default`. It keeps nothing between requests and starts nothing.

#include "core/module.hpp"

namespace tarvex::http_map {

class MapModuleLoader final : public core::ModuleLoader {
  public:
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::http_map
