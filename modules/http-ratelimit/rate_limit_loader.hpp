#pragma once

// The rate-limit module: the rate_limit stage with its process-wide state (back-end
// instances, rejection-log suppression), the validator, the directive documentation and one
// RateLimitModule per generation, whose start captures the runtime of the Redis back-end.

#include "core/module.hpp"

namespace tarvex::http_ratelimit {

class RateLimitModule final : public core::Module {
  public:
    std::string_view name() const override { return "http-ratelimit"; }
    std::any as_any() override { return std::any(this); }
    Result<void> start(const core::ModuleStartContext& context) override;
};

class RateLimitLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::http_ratelimit
