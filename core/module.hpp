#pragma once

// The module system: a ModuleLoader introduces one compiled-in module to the program; a Module
// is a running module of one configuration generation.

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/configuration_adapter.hpp"
#include "core/directive_doc.hpp"
#include "core/registries.hpp"
#include "core/result.hpp"
#include "core/server_configuration.hpp"
#include "core/validation.hpp"

namespace tarvex::core {

// Defined with the runtimes: the primary threads' task senders and the secondary runtime.
struct ModuleStartContext;

class Module {
  public:
    virtual ~Module() = default;

    virtual std::string_view name() const = 0;
    // The module as a type-identifiable object: implementations return `this` as a pointer to
    // their concrete type (std::any(static_cast<Concrete*>(this))); see module_cast.
    virtual std::any as_any() = 0;
    // A start error aborts the generation. May block: called outside every runtime.
    virtual Result<void> start(const ModuleStartContext& context) = 0;
};

using ModuleList = std::vector<std::shared_ptr<Module>>;

// The running module as its concrete type, sharing ownership, or null when it is another type.
template <typename Concrete>
std::shared_ptr<Concrete> module_cast(const std::shared_ptr<Module>& module) {
    if (!module) {
        return nullptr;
    }
    std::any any = module->as_any();
    Concrete** concrete = std::any_cast<Concrete*>(&any);
    if (concrete == nullptr || *concrete == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<Concrete>(module, *concrete);
}

// Protocol key ("http") to the (scope label, block) pairs a module wants validated.
using ValidationScopes =
    std::map<std::string, std::vector<std::pair<std::string, ServerConfigurationBlock>>,
             std::less<>>;
using ConfigurationValidators = std::vector<std::shared_ptr<ConfigurationValidator>>;
// Protocol key to the validators of the scopes of that protocol.
using ProtocolValidators = std::map<std::string, ConfigurationValidators, std::less<>>;

// One compiled-in module. Every operation has a do-nothing default. Loaders live for the whole
// process and are driven from the start-up thread only.
class ModuleLoader {
  public:
    virtual ~ModuleLoader() = default;

    virtual void collect_validation_scopes(const ServerConfiguration& configuration,
                                           ValidationScopes& scopes) {
        (void)configuration;
        (void)scopes;
    }
    virtual void register_validators(ConfigurationValidators& validators) { (void)validators; }
    virtual void register_protocol_validators(ProtocolValidators& validators) { (void)validators; }
    virtual void register_provider_validators(ProviderValidators& validators) { (void)validators; }
    virtual void register_config_adapters(ConfigurationAdapters& adapters) { (void)adapters; }
    // Both registration operations hand back the handle they were given, after adding to the
    // registries behind it; the caller threads it into the next call.
    virtual TypedRegistriesHandle register_stages(TypedRegistriesHandle registries) {
        return registries;
    }
    virtual TypedRegistriesHandle register_providers(TypedRegistriesHandle registries) {
        return registries;
    }
    // Once per generation; may append modules. Both handles are released on return either way.
    virtual Result<void> load(TypedRegistriesHandle registries, ModuleList& modules,
                              std::shared_ptr<const ServerConfiguration> configuration) {
        (void)registries;
        (void)modules;
        (void)configuration;
        return {};
    }
    virtual void directive_docs(DirectiveDocs& docs) { (void)docs; }
};

using ModuleLoaders = std::vector<std::shared_ptr<ModuleLoader>>;

}  // namespace tarvex::core
