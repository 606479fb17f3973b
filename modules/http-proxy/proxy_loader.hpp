#pragma once

// The reverse proxy module: the `reverse_proxy` stage with its shared state, the validator of
// `proxy` and `proxy_concurrent_conns`, their documentation, and the per-generation resets
// (connection limit, TLS file and configuration caches).

#include <memory>

#include "core/module.hpp"

namespace tarvex::http_proxy {

// What every instance of the stage shares for the life of the process.
struct ProxySharedState {};

class ReverseProxyLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
    void directive_docs(core::DirectiveDocs& docs) override;

  private:
    std::shared_ptr<ProxySharedState> state_;
};

// The process-wide connection limit (16384 until `proxy_concurrent_conns` sets it) and one
// worker's share of it.
std::uint64_t global_connection_limit();
std::uint64_t local_connection_limit(std::uint64_t global, std::uint64_t processors);

void proxy_directive_docs(core::DirectiveDocs& docs);

}  // namespace tarvex::http_proxy
