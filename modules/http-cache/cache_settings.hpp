#pragma once

// The cache configuration of a request, derived once per layer list: every request that meets
// the same blocks shares one record, so two locations of a host never share settings.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/layered_configuration.hpp"
#include "types/http/ip_address.hpp"

namespace tarvex::http_cache {

enum class ZoneKind : std::uint8_t { Global, Named, Host };

struct CacheSettings {
    bool enabled = false;
    std::optional<std::string> zone;
    std::uint64_t max_response_size = 2097152;
    std::vector<std::string> vary;
    std::vector<std::string> vary_cookies;
    std::vector<std::string> ignore;
    bool litespeed_override_cache_control = false;
    bool emit_litespeed_headers = false;
    bool ignore_request_cache_control = false;
    bool enable_stale_while_revalidate = true;
    bool enable_stale_if_error = true;
    std::uint64_t coalesce_timeout = 5;
    bool purge_method = false;
    std::vector<http::IpNetwork> purge_allowed_ips;
    std::optional<std::string> control_plane_url;
    std::optional<std::string> shared_secret;
    std::optional<std::string> node_id;

    // Which zone the request uses, and the capacity that applies to it.
    ZoneKind zone_kind = ZoneKind::Host;
    std::uint64_t zone_capacity = 1024;

    // Persistence of the zone, read when the zone is created.
    std::optional<std::string> persist;
    std::chrono::milliseconds persist_interval{30000};
    bool persist_private = false;

    static CacheSettings derive(const core::LayeredConfiguration& configuration);
};

// The cache blocks of the layers, most specific first, each layer's entries in file order.
std::vector<const core::ServerConfigurationBlock*> cache_blocks(
    const core::LayeredConfiguration& configuration);

}  // namespace tarvex::http_cache
