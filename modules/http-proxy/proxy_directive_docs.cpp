#include "core/directive_doc.hpp"
#include "modules/http-proxy/proxy_loader.hpp"

namespace tarvex::http_proxy {

namespace {

struct Entry {
    std::string_view parent;  // empty: top level
    std::string_view name;
    std::string_view usage;
    std::string_view opens;  // empty: no block
    std::string_view description;
};

constexpr Entry entries[] = {
    {"", "proxy", "proxy <url> | proxy { ... }", "http_proxy",
     "This directive enables reverse proxying with upstream, circuit breaker, retry, affinity, and "
     "connection settings."},
    {"", "proxy_concurrent_conns", "proxy_concurrent_conns <limit>", "",
     "This directive sets the global or per-host limit for concurrent proxy connections."},
    {"http_proxy", "upstream", "upstream <url> { ... }", "http_proxy_upstream",
     "This directive defines an upstream backend with connection limits, TLS, DNS, and active "
     "health check settings."},
    {"http_proxy", "algorithm", "algorithm <name>", "",
     "This directive selects the load balancing algorithm for proxy upstreams."},
    {"http_proxy", "circuit_breaker", "circuit_breaker [bool] | circuit_breaker { ... }",
     "http_proxy_circuit_breaker",
     "This directive configures circuit breaker with fail thresholds, window, and slow start "
     "settings."},
    {"http_proxy", "retry_budget", "retry_budget [bool] | retry_budget { ... }",
     "http_proxy_retry_budget",
     "This directive configures retry budget with max retry rate, token bucket, and refill "
     "settings."},
    {"http_proxy", "retry_connection", "retry_connection [bool]", "",
     "This directive enables retrying on connection errors."},
    {"http_proxy", "max_retries_per_upstream", "max_retries_per_upstream <count>", "",
     "This directive sets how many times to retry the same upstream on connection failure before "
     "trying another backend."},
    {"http_proxy", "retry_interval", "retry_interval <duration>", "",
     "This directive sets the delay between same-upstream retry attempts (plus up to 25% jitter)."},
    {"http_proxy", "keepalive", "keepalive [bool]", "",
     "This directive enables keepalive connections to upstream backends."},
    {"http_proxy", "http2", "http2 [bool]", "",
     "This directive enables HTTP/2 for upstream connections."},
    {"http_proxy", "http2_only", "http2_only [bool]", "",
     "This directive restricts upstream connections to HTTP/2 only."},
    {"http_proxy", "intercept_errors", "intercept_errors [bool]", "",
     "This directive enables interception of upstream error responses for custom handling."},
    {"http_proxy", "no_verification", "no_verification [bool]", "",
     "This directive disables TLS certificate verification for upstream connections."},
    {"http_proxy", "metrics_resolved_ip", "metrics_resolved_ip [bool]", "",
     "This directive enables reporting resolved upstream IPs in proxy metrics."},
    {"http_proxy", "proxy_header", "proxy_header <format>", "",
     "This directive sets the PROXY protocol version (v1 or v2) for upstream connections."},
    {"http_proxy", "affinity", "affinity <type> | affinity <type> { ... }", "http_proxy_affinity",
     "This directive configures session affinity using cookie, header, IP, or hash methods."},
    {"http_proxy_upstream", "active_check", "active_check [bool] | active_check { ... }",
     "http_proxy_active_check",
     "This directive configures active health checks for upstream backends."},
    {"http_proxy_upstream", "cert", "cert <path>", "",
     "This directive sets the TLS client certificate path for upstream connections."},
    {"http_proxy_upstream", "key", "key <path>", "",
     "This directive sets the TLS client key path for upstream connections."},
    {"http_proxy_upstream", "idle_timeout", "idle_timeout <duration>", "",
     "This directive sets the idle timeout for upstream connections."},
    {"http_proxy_upstream", "connection_timeout", "connection_timeout <duration>", "",
     "This directive sets the connection timeout for upstream backends."},
    {"http_proxy_upstream", "unix", "unix <path>", "",
     "This directive sets a Unix socket path for upstream connections."},
    {"http_proxy_upstream", "weight", "weight <value>", "",
     "This directive sets the load balancing weight for an upstream backend."},
    {"http_proxy_upstream", "priority", "priority <value>", "",
     "This directive sets the priority for an upstream backend."},
    {"http_proxy_upstream", "logical_dns", "logical_dns [bool]", "",
     "This directive enables logical DNS resolution for upstream backends."},
    {"http_proxy_upstream", "dns_servers", "dns_servers <servers>", "",
     "This directive sets custom DNS servers for upstream backend resolution."},
    {"http_proxy_upstream", "ca", "ca <path>", "",
     "This directive sets the CA bundle path for upstream connections for TLS certificate "
     "verification."},
    {"http_proxy_active_check", "uri", "uri <path>", "",
     "This directive sets the URI for active health check requests."},
    {"http_proxy_active_check", "expect_status", "expect_status <pattern>", "",
     "This directive sets the expected status pattern for active health checks."},
    {"http_proxy_active_check", "interval", "interval <duration>", "",
     "This directive sets the health check interval."},
    {"http_proxy_active_check", "timeout", "timeout <duration>", "",
     "This directive sets the health check timeout."},
    {"http_proxy_active_check", "method", "method <name>", "",
     "This directive sets the HTTP method for active health checks."},
    {"http_proxy_active_check", "response_time_threshold", "response_time_threshold <duration>", "",
     "This directive sets the response time threshold for health checks."},
    {"http_proxy_active_check", "body_match", "body_match <substring>", "",
     "This directive sets a substring to match in active health check responses."},
    {"http_proxy_active_check", "consecutive_fails", "consecutive_fails <count>", "",
     "This directive sets the consecutive failure count to mark upstream as down."},
    {"http_proxy_active_check", "consecutive_passes", "consecutive_passes <count>", "",
     "This directive sets the consecutive pass count to mark upstream as healthy."},
    {"http_proxy_circuit_breaker", "max_fails", "max_fails <count>", "",
     "This directive sets the maximum number of failures before circuit breaker opens."},
    {"http_proxy_circuit_breaker", "open_duration", "open_duration <duration>", "",
     "This directive sets how long the circuit breaker stays open."},
    {"http_proxy_circuit_breaker", "record_5xx", "record_5xx [bool]", "",
     "This directive enables recording 5xx status codes as circuit breaker failures."},
    {"http_proxy_circuit_breaker", "latency_threshold", "latency_threshold <duration>", "",
     "This directive sets the latency threshold for circuit breaker slow request detection."},
    {"http_proxy_circuit_breaker", "flapping_transitions", "flapping_transitions <count>", "",
     "This directive sets the number of state transitions that indicate flapping."},
    {"http_proxy_circuit_breaker", "flapping_window", "flapping_window <duration>", "",
     "This directive sets the observation window for flapping detection."},
    {"http_proxy_circuit_breaker", "slow_start", "slow_start <duration>", "",
     "This directive sets the slow-start duration after a circuit breaker recovers."},
    {"http_proxy_circuit_breaker", "window", "window <duration>", "",
     "This directive sets the observation window for circuit breaker or retry budget."},
    {"http_proxy_retry_budget", "max_retry_rate", "max_retry_rate <ratio>", "",
     "This directive sets the maximum retry rate as a fraction of total requests."},
    {"http_proxy_retry_budget", "max_tokens", "max_tokens <count>", "",
     "This directive sets the maximum token count for retry budget."},
    {"http_proxy_retry_budget", "refill_rate", "refill_rate <rate>", "",
     "This directive sets the token refill rate for retry budget."},
    {"http_proxy_affinity", "name", "name <value>", "",
     "This directive sets the cookie name for cookie affinity or header name for header affinity."},
    {"http_proxy_affinity", "ttl", "ttl <duration>", "",
     "This directive sets the TTL for cookie-based session affinity."},
    {"http_proxy_affinity", "path", "path <value>", "",
     "This directive sets the cookie path for cookie-based session affinity."},
    {"http_proxy_affinity", "domain", "domain <value>", "",
     "This directive sets the cookie domain for cookie-based session affinity."},
    {"http_proxy_affinity", "secure", "secure [bool]", "",
     "This directive sets the Secure flag on the affinity cookie."},
    {"http_proxy_affinity", "httponly", "httponly [bool]", "",
     "This directive sets the HttpOnly flag on the affinity cookie."},
    {"http_proxy_affinity", "samesite", "samesite <policy>", "",
     "This directive sets the SameSite policy for the affinity cookie."},
    {"http_proxy_affinity", "variable", "variable <name>", "",
     "This directive sets the variable name for hash-based session affinity."},
};

static_assert(std::size(entries) == 56);

}  // namespace

void proxy_directive_docs(core::DirectiveDocs& docs) {
    for (const Entry& e : entries) {
        core::DirectiveDoc doc;
        doc.name = e.name;
        doc.usage = e.usage;
        doc.description = e.description;
        doc.applicable_protocols = core::kHttpProtocols;
        doc.global_only = false;
        if (!e.opens.empty())
            doc.subblock_link = e.opens;
        add_directive_doc(
            docs, e.parent.empty() ? std::nullopt : std::optional<std::string_view>(e.parent), doc);
    }
}

}  // namespace tarvex::http_proxy
