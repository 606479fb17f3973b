#pragma once

// The `logformat-text` module: the `text` log format's two formatters, its validator and its
// directive docs. It runs nothing of its own.

#include "core/module.hpp"

namespace tarvex::logformat_text {

class TextLogFormatLoader final : public core::ModuleLoader {
  public:
    void register_provider_validators(core::ProviderValidators& validators) override;
    core::TypedRegistriesHandle register_providers(core::TypedRegistriesHandle registries) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::logformat_text
