#pragma once

// The `logformat-json` module: the `json` log format's two formatters, its validator and its
// directive doc. It runs nothing of its own.

#include "core/module.hpp"

namespace tarvex::logformat_json {

class JsonLogFormatLoader final : public core::ModuleLoader {
  public:
    void register_provider_validators(core::ProviderValidators& validators) override;
    core::TypedRegistriesHandle register_providers(core::TypedRegistriesHandle registries) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::logformat_json
