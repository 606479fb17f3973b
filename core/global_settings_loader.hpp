#pragma once

// The module of the process-wide settings: first in the loader list, it contributes the
// validator of the global and observability directives and their documentation. It reads none
// of the values itself (the generation loop, the listeners, the configuration translation and
// the observability configuration do) and starts no module.

#include "core/directive_doc.hpp"
#include "core/module.hpp"

namespace tarvex::core {

// Files the documentation records of the global directives and their sub-directives.
void global_directive_docs(DirectiveDocs& docs);

class GlobalSettingsLoader final : public ModuleLoader {
  public:
    void register_validators(ConfigurationValidators& validators) override;
    void directive_docs(DirectiveDocs& docs) override;
};

}  // namespace tarvex::core
