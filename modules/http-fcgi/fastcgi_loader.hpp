#pragma once

// The FastCGI module: the `fcgi` file stage and the `fcgi_pass` request stage, their validator,
// the global connection limit of every generation, and the directive documentation.

#include <cstdint>

#include "core/module.hpp"
#include "modules/http-fcgi/client/fastcgi_client.hpp"

namespace tarvex::http_fcgi {

class FastCgiModuleLoader final : public core::ModuleLoader {
  public:
    explicit FastCgiModuleLoader(SharedFastCgiClientState state = fastcgi_client_state())
        : state_(std::move(state)) {}
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
    void directive_docs(core::DirectiveDocs& docs) override;

  private:
    SharedFastCgiClientState state_;
    std::uint64_t last_applied_ = default_global_limit;
};

}  // namespace tarvex::http_fcgi
