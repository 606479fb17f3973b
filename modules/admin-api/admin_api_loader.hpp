#pragma once

// The `admin-api` module's loader: the `admin` directive's validator and documentation, and the
// module that serves the administration API.

#include <memory>

#include "core/module.hpp"

namespace tarvex::admin_api {

class AdminApiModule;

class AdminApiLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
    void directive_docs(core::DirectiveDocs& docs) override;

  private:
    std::shared_ptr<AdminApiModule> running_;
};

}  // namespace tarvex::admin_api
