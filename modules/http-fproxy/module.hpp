#pragma once

// The forward proxy module: the `forward_proxy` stage, the validator of `forward_proxy`, the
// documentation of its directives, and the module whose first start captures the secondary
// runtime that resolves destination names.

#include <any>
#include <memory>

#include "core/module.hpp"
#include "core/stage.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_fproxy {

class ForwardProxyStage final : public core::HttpStage {
  public:
    std::string_view name() const override { return "forward_proxy"; }
    std::vector<core::StageConstraint> constraints() const override {
        return {core::StageConstraint::before("reverse_proxy")};
    }
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    bool has_inverse() const override { return false; }
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

class ForwardProxyValidator final : public core::ConfigurationValidator {
  public:
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override;
};

class ForwardProxyModule final : public core::Module {
  public:
    std::string_view name() const override { return "http-fproxy"; }
    std::any as_any() override { return std::any(this); }
    Result<void> start(const core::ModuleStartContext& context) override;
};

class ForwardProxyLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::http_fproxy
