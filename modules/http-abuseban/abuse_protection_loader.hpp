#pragma once

// The abuse-protection module: the ban registry (published as the process's abuse-event sink),
// the abuse_protection stage, its validator and directive documentation.

#include "core/module.hpp"

namespace tarvex::http_abuseban {

class AbuseProtectionLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::http_abuseban
