#pragma once

// The trace-id header module: the `trace_id` stage, the validator of `trace_id_header` (on
// the global block and on every HTTP scope) and the documentation of its three directives.
// It keeps nothing between requests and starts nothing.

#include "core/module.hpp"

namespace tarvex::http_traceid {

class TraceIdModuleLoader final : public core::ModuleLoader {
  public:
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    void directive_docs(core::DirectiveDocs& docs) override;
};

}  // namespace tarvex::http_traceid
