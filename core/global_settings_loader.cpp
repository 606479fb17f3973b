#include "core/global_settings_loader.hpp"

#include <memory>

#include "core/global_validation.hpp"

namespace tarvex::core {

void GlobalSettingsLoader::register_validators(ConfigurationValidators& validators) {
    // Stateless, so one instance serves every configuration generation.
    static const auto validator = std::make_shared<GlobalDirectivesValidator>();
    validators.push_back(validator);
}

void GlobalSettingsLoader::directive_docs(DirectiveDocs& docs) {
    global_directive_docs(docs);
}

}  // namespace tarvex::core
