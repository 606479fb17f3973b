#pragma once

// Which exporters receive a module's events: the `observability` blocks of a configuration
// block, and the shorthands `log`, `error_log` and `console_log` that stand for common ones.

#include <memory>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/server_configuration.hpp"

namespace tarvex::observability {

// One observability block as sinks and exporters see it: a written `observability` block, or
// the block a shorthand stands for. Shared by the sink and every message it queues.
struct ObservabilityBlockConfig {
    core::ServerConfigurationBlock block;

    // The plain-string first argument of the block's first `provider` entry, if any.
    const std::string* provider() const;
};

using SharedObservabilityBlock = std::shared_ptr<const ObservabilityBlockConfig>;

// The observability blocks of `block`, in this order: every `observability` entry, then the
// `log`, `error_log` and `console_log` shorthands. An entry whose first argument is false is
// left out.
Result<std::vector<SharedObservabilityBlock>> collect_observability_blocks(
    const core::ServerConfigurationBlock& block);

// Whether any observability block of the global block or of a host block names the provider.
bool observability_provider_in_use(const core::ServerConfiguration& config,
                                   std::string_view provider_name);

}  // namespace tarvex::observability
