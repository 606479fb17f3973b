#pragma once

// The running administration API: one module across configuration generations. A generation's
// `load` prepares its settings; its `start` stops the previous listener and starts the new
// one, so a generation that fails to load leaves the running API as it was.

#include <memory>

#include "core/module.hpp"
#include "modules/admin-api/admin_listener.hpp"

namespace tarvex::admin_api {

class AdminApiModule final : public core::Module {
  public:
    struct Generation {
        SharedAdminApiConfig settings;  // null: the API is switched off by this generation
        std::shared_ptr<const core::ServerConfiguration> configuration;
        observability::SharedObservabilityEmitter emitter;
    };

    AdminApiModule() = default;
    // Stops the listener of the current generation.
    ~AdminApiModule() override;

    std::string_view name() const override { return "admin-api"; }
    std::any as_any() override { return std::any(this); }
    Result<void> start(const core::ModuleStartContext& context) override;

    // What the next `start` installs.
    void prepare(Generation next) { pending_ = std::move(next); }
    bool active() const { return settings_ != nullptr; }
    SharedAdminApiConfig settings() const { return settings_; }

    ListenerOptions options;

  private:
    Generation pending_;
    SharedAdminApiConfig settings_;
    std::shared_ptr<const core::ServerConfiguration> configuration_;
    observability::SharedObservabilityEmitter emitter_;
    std::shared_ptr<core::CancellationToken> cancellation_;
};

}  // namespace tarvex::admin_api
