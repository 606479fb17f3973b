#pragma once

// The static-file module: it contributes the `directory_listing`, `static_file` and
// `error_page` stages, validates their eight directives and documents them. It starts nothing.

#include "core/module.hpp"

namespace tarvex::http_static {

class StaticFileModuleLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

// Files the eight directive records, in their documented order.
void static_file_directive_docs(core::DirectiveDocs& docs);

}  // namespace tarvex::http_static
