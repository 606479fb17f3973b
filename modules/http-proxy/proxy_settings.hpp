#pragma once

// One request's proxy settings, built afresh from the `proxy` block on every request (upstream
// URLs, socket paths, certificate paths and header values may hold interpolations).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "modules/http-proxy/upstream/proxy_header.hpp"
#include "modules/http-proxy/upstream/tls_client.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_proxy {

using Duration = std::chrono::nanoseconds;

struct UpstreamDefinition {
    std::string url;  // empty for an SRV upstream
    std::optional<std::string> srv_name;
    std::optional<std::string> unix_path;
    bool logical_dns = false;
    std::optional<std::uint64_t> limit;
    Duration idle_timeout = std::chrono::seconds(60);
    std::optional<Duration> connection_timeout = std::chrono::seconds(2);
    upstream::SharedClientIdentity client_identity;
    std::uint32_t weight = 1;
    std::uint16_t priority = 0;
};

enum class LoadBalancingAlgorithm : std::uint8_t {
    Random,
    RoundRobin,
    LeastConn,
    TwoRandom,
    P2cEwma
};

struct ProxySettings {
    std::optional<std::uint64_t> proxy_concurrent_conns;
    std::vector<UpstreamDefinition> upstreams;
    std::vector<std::pair<std::string, std::string>> request_header_add;
    std::vector<std::pair<std::string, std::string>> request_header_set;
    std::vector<std::string> request_header_remove;
    upstream::SharedCertificateList ca;
    bool keepalive = true;
    bool http2 = false;
    bool http2_only = false;
    bool intercept_errors = false;
    bool no_verification = false;
    bool metrics_resolved_ip = false;
    bool retry_connection = true;
    std::uint32_t max_retries_per_upstream = 1;
    Duration retry_interval = std::chrono::milliseconds(200);
    std::optional<upstream::ProxyHeaderVersion> proxy_header;
    LoadBalancingAlgorithm algorithm = LoadBalancingAlgorithm::TwoRandom;
};

// The settings, none when the request is not proxied here, or the error text that stops the
// build ("Proxy config error: " is the caller's).
struct NotProxied {};
using SettingsOutcome = std::variant<ProxySettings, NotProxied, std::string>;
SettingsOutcome build_proxy_settings(const http::HttpContext& context);

// The file cache behind `ca`, `key` and `cert` (emptied by every configuration load).
void clear_ca_bundle_cache();
tl::expected<upstream::SharedCertificateList, std::string> load_ca_certificates(
    const std::string& path);

// Valid HTTP header name (a token).
bool is_header_name(std::string_view name);

}  // namespace tarvex::http_proxy
