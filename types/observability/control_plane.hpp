#pragma once

// The `control_plane` directive: metadata that travels with every signal and static span links
// attached to every request span.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/layered_configuration.hpp"
#include "core/server_configuration.hpp"

namespace tarvex::observability {

struct SpanLink {
    std::string trace_id;
    std::string span_id;
    std::vector<std::pair<std::string, std::string>> attributes;  // ordered by name
    bool sampled = false;

    bool operator==(const SpanLink&) const = default;
};

// Ordered by key; exporters add each entry as "tarvex.control_plane." followed by the key.
using ControlPlaneMetadata = std::map<std::string, std::string>;
using SharedControlPlaneMetadata = std::shared_ptr<const ControlPlaneMetadata>;

struct ControlPlaneConfig {
    SharedControlPlaneMetadata metadata = std::make_shared<const ControlPlaneMetadata>();
    std::shared_ptr<const std::vector<SpanLink>> span_links =
        std::make_shared<const std::vector<SpanLink>>();
};

// Reads the first `control_plane` entry of the block; absent without one or when it has no block.
std::optional<ControlPlaneConfig> read_control_plane(const core::ServerConfigurationBlock& block);

// The control plane of a request: the first `control_plane` entry of the most specific layer
// that has one. When that entry has no block the result is absent; outer layers are not
// consulted then.
std::optional<ControlPlaneConfig> read_request_control_plane(
    const core::ConfigurationLayers& layers);

}  // namespace tarvex::observability
