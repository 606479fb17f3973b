#pragma once

// The running proxy module of one configuration generation. Its start publishes the
// generation's emitter for the proxy's background work and, once per process, starts the
// gauge task on the secondary runtime, which always reports through the newest emitter.

#include <any>
#include <memory>

#include "core/module.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_proxy {

class ReverseProxyModule final : public core::Module {
  public:
    explicit ReverseProxyModule(observability::SharedObservabilityEmitter emitter)
        : emitter_(std::move(emitter)) {}

    std::string_view name() const override { return "http-proxy"; }
    std::any as_any() override { return std::any(this); }
    Result<void> start(const core::ModuleStartContext& context) override;

  private:
    observability::SharedObservabilityEmitter emitter_;
};

// The emitter of the most recently started generation (none before the first start).
observability::SharedObservabilityEmitter current_proxy_emitter();

// Remembers the per-backend limit a request applied, for the limit gauges.
// `transient`: the backend is not of the configuration's fixed set; its gauge goes once it has
// not been recorded for a while.
void record_backend_local_limit(const std::string& backend_url, std::uint64_t limit,
                                bool transient = false);

// One tick of the gauges, through `emitter` (exposed for tests).
void report_proxy_gauges(const observability::SharedObservabilityEmitter& emitter);

}  // namespace tarvex::http_proxy
