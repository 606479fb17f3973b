#pragma once

// The proxy settings of a request, from its `proxy` block. Upstream URLs, socket paths,
// certificate paths and header values may hold interpolations: a block with any is built afresh
// for every request; one without is built once per generation and shared.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http-client/proxy_header.hpp"
#include "http-client/tls_client.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_proxy {

namespace selection {
struct UpstreamBackend;
}

using Duration = std::chrono::nanoseconds;

// Which statuses an active health check accepts.
struct ExpectedStatus {
    enum class Kind : std::uint8_t { Any2xx, Any2xxOr3xx, Exact, List, Range };
    Kind kind = Kind::Any2xxOr3xx;
    std::vector<std::uint16_t> statuses;  // Exact: one; List: two or more; Range: low and high
    bool operator==(const ExpectedStatus&) const = default;
};

struct ActiveCheckSettings {
    bool enabled = false;
    std::string uri = "/health";
    std::string method = "GET";
    ExpectedStatus expect_status;
    Duration interval = std::chrono::seconds(10);
    Duration timeout = std::chrono::seconds(5);
    std::optional<Duration> response_time_threshold;
    std::optional<std::string> body_match;
    std::uint64_t consecutive_fails = 2;
    std::uint64_t consecutive_passes = 2;
    bool no_verification = false;
};

// "2xx", "2xx,3xx", a range, a list or one status; the error texts are those of an integer
// reader ("invalid digit found in string" and the like).
tl::expected<ExpectedStatus, std::string> parse_expect_status(std::string_view text);

struct UpstreamDefinition {
    std::string url;  // empty for an SRV upstream
    std::optional<std::string> srv_name;
    std::optional<std::string> unix_path;
    bool logical_dns = false;
    std::optional<std::uint64_t> limit;
    Duration idle_timeout = std::chrono::seconds(60);
    std::optional<Duration> connection_timeout = std::chrono::seconds(2);
    http_client::SharedClientIdentity client_identity;
    std::uint32_t weight = 1;
    std::uint16_t priority = 0;
    std::vector<boost::asio::ip::address> dns_servers;
    ActiveCheckSettings active_check;
    // Its URL or socket path names request data: the backend is not of the configuration's
    // fixed set, and what is kept about it is forgotten once it is idle.
    bool from_request = false;
    // The one backend a definition that needs no lookup stands for, made when the settings are
    // shared for a generation: requests then take it as it is instead of reading the URL and
    // finding the backend again for every definition. Empty for names looked up per request and
    // for settings built for one request.
    std::shared_ptr<const selection::UpstreamBackend> fixed_backend;
};

struct RetryBudgetSettings {
    double max_retry_rate = 0.1;
    std::uint64_t max_tokens = 10;
    double refill_rate = 2.0;
};

struct CircuitBreakerSettings {
    bool enabled = true;
    bool record_5xx = false;
    Duration window = std::chrono::seconds(30);
    Duration open_duration = std::chrono::seconds(5);
    Duration flapping_window = std::chrono::seconds(10);
    Duration slow_start = Duration::zero();
    std::optional<Duration> latency_threshold;
    std::uint64_t max_fails = 5;
    std::uint64_t consecutive_passes = 1;
    std::uint64_t flapping_transitions = 3;
};

struct CookieAffinity {
    std::string name = "tarvex_sticky";
    std::string path = "/";
    std::optional<std::string> domain;
    std::optional<Duration> ttl;
    bool secure = false;
    bool httponly = true;
    enum class SameSite : std::uint8_t { Strict, Lax, None } samesite = SameSite::Lax;
};
struct HeaderAffinity {
    std::string name;
};
struct IpAffinity {};
struct HashAffinity {
    std::string variable;
};
using AffinitySettings = std::variant<CookieAffinity, HeaderAffinity, IpAffinity, HashAffinity>;

enum class LoadBalancingAlgorithm : std::uint8_t {
    Random,
    RoundRobin,
    LeastConn,
    TwoRandom,
    P2cEwma
};

// The names `algorithm` takes, exactly as written (case matters).
inline constexpr std::pair<std::string_view, LoadBalancingAlgorithm> load_balancing_algorithms[] = {
    {"random", LoadBalancingAlgorithm::Random},
    {"round_robin", LoadBalancingAlgorithm::RoundRobin},
    {"least_conn", LoadBalancingAlgorithm::LeastConn},
    {"two_random", LoadBalancingAlgorithm::TwoRandom},
    {"p2c_ewma", LoadBalancingAlgorithm::P2cEwma}};

struct ProxySettings {
    // The `proxy` entry these settings come from: its balancer and retry budget are shared by
    // every request it serves in one generation.
    const void* configuration_identity = nullptr;
    std::optional<std::uint64_t> proxy_concurrent_conns;
    std::vector<UpstreamDefinition> upstreams;
    std::vector<std::pair<std::string, std::string>> request_header_add;
    std::vector<std::pair<std::string, std::string>> request_header_set;
    std::vector<std::string> request_header_remove;
    http_client::SharedCertificateList ca;
    bool keepalive = true;
    bool http2 = false;
    bool http2_only = false;
    bool intercept_errors = false;
    bool no_verification = false;
    bool metrics_resolved_ip = false;
    bool retry_connection = true;
    std::uint32_t max_retries_per_upstream = 1;
    Duration retry_interval = std::chrono::milliseconds(200);
    std::optional<http_client::ProxyHeaderVersion> proxy_header;
    LoadBalancingAlgorithm algorithm = LoadBalancingAlgorithm::TwoRandom;
    std::optional<RetryBudgetSettings> retry_budget;
    CircuitBreakerSettings circuit_breaker;
    std::optional<AffinitySettings> affinity;
    // How long an upstream body or a tunnel may stay without traffic: the host's HTTP `timeout`
    // (300 s unless set; none: no limit).
    std::optional<std::chrono::steady_clock::duration> idle_timeout = std::chrono::seconds(300);
    // Whether a value was interpolated against the request: such settings are not shared.
    bool request_dependent = false;
};

// The settings, none when the request is not proxied here, or the error text that stops the
// build ("Proxy config error: " is the caller's).
struct NotProxied {};
using SettingsOutcome = std::variant<ProxySettings, NotProxied, std::string>;
SettingsOutcome build_proxy_settings(const http::HttpContext& context);

// Reads an `affinity` entry into `s`, or says what is wrong with it. Validation uses it too:
// a type or a missing subdirective it refuses would fail every request of the scope.
std::optional<std::string> parse_affinity(const core::ServerConfigurationDirectiveEntry& entry,
                                          ProxySettings& s);

// The same, without touching the file system: files that `ca`, `key` or `cert` name and the
// cache does not hold yet are listed in `missing_files` instead (and the outcome is then
// meaningless). The caller reads them away from the event loop (read_files), stores them
// (store_read_files) and builds again.
SettingsOutcome build_proxy_settings_deferred(const http::HttpContext& context,
                                              std::vector<std::string>& missing_files);
std::vector<std::pair<std::string, tl::expected<std::string, std::string>>> read_files(
    const std::vector<std::string>& paths);
void store_read_files(
    std::vector<std::pair<std::string, tl::expected<std::string, std::string>>> files);

// Settings built for a request whose values did not depend on it, shared by every request
// whose configuration layers hold the same blocks with the same bounds (found by a hash of
// them), until the next configuration load (one table per
// thread). find_ gives none when nothing is kept; share_ keeps the settings and hands them back
// shared, or gives none (leaving them in place) for request-dependent ones.
std::shared_ptr<const ProxySettings> find_shared_proxy_settings(const http::HttpContext& context);
std::shared_ptr<const ProxySettings> share_proxy_settings(const http::HttpContext& context,
                                                          ProxySettings& settings);

// The file cache behind `ca`, `key` and `cert`, and the shared settings (emptied by every
// configuration load).
void clear_ca_bundle_cache();
tl::expected<http_client::SharedCertificateList, std::string> load_ca_certificates(
    const std::string& path);

// Valid HTTP header name (a token).
bool is_header_name(std::string_view name);

}  // namespace tarvex::http_proxy
