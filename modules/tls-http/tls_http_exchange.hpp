#pragma once

// The two exchanges of the `http` certificate provider: fetching a host's chain and key from
// the certificate endpoint, and asking the approval endpoint whether a name may have one.
// Both go through the server's outbound HTTP client.

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "http-client/tls_client.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::tls_http {

// The endpoint settings of one host.
struct TlsHttpConfig {
    std::optional<std::string> on_demand_ask;
    std::optional<std::string> on_demand_ask_auth;
    std::chrono::nanoseconds refresh_interval = std::chrono::seconds(3600);
    std::string url;
    bool no_verification = false;
    bool on_demand = false;
    bool on_demand_ask_no_verification = false;
};

// The latest status message of a polling host, shown as the listener's failure hint.
struct StatusSlot {
    mutable std::shared_mutex lock;
    std::optional<std::string> text;
};

// HTTP/2 or HTTP/1.1 by ALPN; the system roots plus the built-in public roots, or no
// verification at all.
http_client::TlsClientOptions endpoint_tls_options(bool no_verification);

// `url` with `domain=<percent-encoded domain>` added to its query.
Result<std::string> build_endpoint_uri(std::string_view url, std::string_view domain);

// Reports one message: an application log record, and the status slot when there is one.
using StatusReporter =
    std::function<void(std::uint8_t level, std::string_view summary, std::string message,
                       std::vector<observability::Attribute> fields)>;

// One fetch of the host's certificate; none after the failure was reported. An empty chain and
// a key that does not belong to the leaf are failures: the caller keeps its certificate.
boost::asio::awaitable<tls::SharedCertifiedKey> fetch_tls_http_certificate(
    const TlsHttpConfig& config, std::string host, http_client::TlsClientOptions tls,
    observability::SharedObservabilityEmitter emitter, const StatusReporter& report);

enum class Approval : std::uint8_t { Approved, Denied };
boost::asio::awaitable<Result<Approval>> request_on_demand_approval(std::string on_demand_ask,
                                                                    std::optional<std::string> auth,
                                                                    bool no_verification,
                                                                    std::string name);

// The log record every exchange writes, through `emit_event`.
void emit_tls_http_log(const observability::SharedObservabilityEmitter& emitter, std::uint8_t level,
                       std::string_view summary, std::string message,
                       std::vector<observability::Attribute> fields);

}  // namespace tarvex::tls_http
