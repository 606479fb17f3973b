#pragma once

// The rewrite module: the `rewrite` stage, its validator and the documentation of its
// directives. It loads no module; the only state it keeps is the process-wide file-type cache.

#include "core/module.hpp"

namespace tarvex::http_rewrite {

class RewriteModuleLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

void rewrite_directive_docs(core::DirectiveDocs& docs);

}  // namespace tarvex::http_rewrite
