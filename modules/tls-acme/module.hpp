#pragma once

// The running tls-acme module of one generation: its start takes the configurations the
// providers built and starts the background work that gets them certificates.

#include <any>
#include <atomic>
#include <memory>
#include <vector>

#include "core/module.hpp"
#include "modules/tls-acme/config.hpp"

namespace tarvex::tls_acme {

class AcmeModule final : public core::Module {
  public:
    std::string_view name() const override { return "tls-acme"; }
    std::any as_any() override { return std::any(this); }
    Result<void> start(const core::ModuleStartContext& context) override;
};

}  // namespace tarvex::tls_acme
