#pragma once

// The forward proxy's per-request settings, its destination checks, its error kinds with their
// log records and request counter, and the handling of CONNECT and absolute-URI requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "core/layered_configuration.hpp"
#include "types/http/http_context.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_fproxy {

struct IpNetwork {
    boost::asio::ip::address address;
    unsigned prefix = 0;
    bool covers(const boost::asio::ip::address& candidate) const;
};

// A `deny_ips` value: "address/prefix", a plain IPv4 address (/32) or a plain IPv6 address
// (/128; an IPv4-mapped one is stored as its IPv4 address). Nothing for any other text.
std::optional<IpNetwork> parse_deny_value(std::string_view text);

struct DomainRule {
    std::string pattern;
    bool wildcard = false;
};

enum class HttpVersionChoice : std::uint8_t { Http10, Http11 };

struct ForwardProxySettings {
    std::vector<DomainRule> allow_domains;
    std::vector<std::uint16_t> allow_ports;
    std::vector<IpNetwork> deny_ips;
    bool connect_method = true;
    HttpVersionChoice http_version = HttpVersionChoice::Http11;
};

const std::vector<std::string_view>& default_deny_list();

struct Disabled {};
struct ConfigError {
    std::string message;
};
using SettingsOutcome = std::variant<Disabled, ForwardProxySettings, ConfigError>;

SettingsOutcome read_forward_proxy_settings(const core::LayeredConfiguration& configuration);
// The same from the `forward_proxy` entries as collected (innermost first).
SettingsOutcome read_forward_proxy_settings(
    const std::vector<const core::ServerConfigurationDirectiveEntry*>& entries);

bool port_allowed(const ForwardProxySettings& settings, std::uint16_t port);
bool domain_allowed(const ForwardProxySettings& settings, std::string_view host);
// True when some network of the list covers the address in canonical form.
bool is_denied(const std::vector<IpNetwork>& deny, const boost::asio::ip::address& address);

// Host and port of a CONNECT authority; 443 when no usable port is given.
struct HostPort {
    std::string host;
    std::uint16_t port = 443;
    // An absolute URI named a port that is no port number (above 65535, say): the request
    // must not go to the default port instead.
    bool bad_port = false;
};
HostPort split_connect_authority(std::string_view authority);
// A port text ("+" allowed, 0 to 65535), or nothing.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// Host (IPv6 literal with brackets, no user information) and port (80 when none or an empty
// one is given) of an absolute URI's authority.
HostPort split_uri_authority(std::string_view authority);

// ---------------------------------------------------------------------------
// Errors

struct ForwardProxyError {
    enum class Kind : std::uint8_t {
        ConnectDisabled,
        BadConnectRequest,
        PortDenied,
        DomainDenied,
        UnsupportedScheme,
        MissingHost,
        DnsResolutionFailed,
        DnsRuntimeUnavailable,
        ResolvedIpDenied,
        TunnelFailed,
        BackendFailed,
    };
    enum class Step : std::uint8_t { None, Upgrade, Connect, Copy, Handshake, Send };

    Kind kind = Kind::ConnectDisabled;
    Step step = Step::None;
    std::uint16_t port = 0;
    std::string text;  // host, scheme, target or address, as the kind carries
    std::optional<boost::asio::ip::address> address;
    std::optional<std::string> cause;

    std::string display() const;
    std::string_view label() const noexcept;
    std::string_view summary() const noexcept;
    std::uint8_t level() const noexcept;
};

void log_forward_proxy_error_detached(const observability::SharedObservabilityEmitter& emitter,
                                      const std::optional<http::TraceContext>& trace,
                                      const ForwardProxyError& error);
void log_forward_proxy_error(http::HttpContext& context, const ForwardProxyError& error);
void record_forward_proxy_request(const observability::SharedObservabilityEmitter& emitter,
                                  std::string_view mode, std::string_view result,
                                  std::uint16_t status, std::optional<std::string_view> error_type,
                                  const std::optional<http::TraceContext>& trace);

// ---------------------------------------------------------------------------
// Resolution

// The secondary runtime's executor, once the module's first start captured it.
std::optional<boost::asio::any_io_executor> forward_proxy_runtime_handle();
void capture_forward_proxy_runtime(boost::asio::any_io_executor secondary);

using ResolvedAddresses = tl::expected<std::vector<boost::asio::ip::address>, ForwardProxyError>;
// An address literal (a bracketed IPv6 one without its brackets) checked against the deny list
// at once; nothing for a name.
std::optional<ResolvedAddresses> resolve_literal(std::string_view host,
                                                 const std::vector<IpNetwork>& deny);
boost::asio::awaitable<ResolvedAddresses> resolve_destination(std::string host,
                                                              std::vector<IpNetwork> deny);

// ---------------------------------------------------------------------------
// The two modes; each sets the answer in the context.

boost::asio::awaitable<void> handle_connect(http::HttpContext& context, http::HttpRequest request,
                                            const ForwardProxySettings& settings);
boost::asio::awaitable<void> forward_absolute_uri(http::HttpContext& context,
                                                  http::HttpRequest request,
                                                  const ForwardProxySettings& settings);

}  // namespace tarvex::http_fproxy
