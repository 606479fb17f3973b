#pragma once

// The CGI module: the `cgi` file stage, the `cgi_inject` request stage, their validator and
// directive documentation.

#include "core/module.hpp"

namespace tarvex::http_cgi {

class CgiModuleLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::http_cgi
