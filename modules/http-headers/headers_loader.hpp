#pragma once

// The headers module: the `headers` stage (header rules and CORS), its validator and the
// documentation of its eight directives. It starts nothing.

#include "core/module.hpp"

namespace tarvex::http_headers {

class HeadersModuleLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

void headers_directive_docs(core::DirectiveDocs& docs);

}  // namespace tarvex::http_headers
