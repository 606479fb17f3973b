#pragma once

// The forwarded-authentication module: the forwarded_auth stage, the validator of auth_to and
// auth_to_concurrent_conns, their documentation, and the process-wide connection limit that
// every generation may change.

#include <cstdint>
#include <optional>

#include "core/module.hpp"
#include "modules/http-fauth/util/forwarded_auth_state.hpp"

namespace tarvex::http_fauth {

class ForwardedAuthLoader final : public core::ModuleLoader {
  public:
    explicit ForwardedAuthLoader(SharedForwardedAuthState state = forwarded_auth_state());

    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
    void directive_docs(core::DirectiveDocs& docs) override;

  private:
    SharedForwardedAuthState state_;
    // What the last generation asked for; a generation that asks the same changes nothing.
    std::optional<std::uint64_t> applied_ = kDefaultConnectionLimit;
};

}  // namespace tarvex::http_fauth
