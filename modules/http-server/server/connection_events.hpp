#pragma once
// Reports of what goes wrong below the level of a request (accepting, the PROXY
// header, the TLS handshake, protocol drivers, single streams), and the
// emitters they go through. Every report is an ERROR application log record
// "Server error" with an `error.type` attribute; some also count in
// `tarvex.http.server.connection_errors`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "modules/http-server/server/port_configuration.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::http_server {

using boost::asio::ip::tcp;

inline constexpr observability::FixedText server_error_target = "tarvex-http-server";

// The address as text: an IPv4-mapped IPv6 address as its IPv4 address, no
// brackets.
std::string canonical_ip_text(const boost::asio::ip::address& address);

// One sink per entry, in entry order; entries whose provider builds nothing or
// fails are skipped without a report.
std::vector<std::shared_ptr<observability::ObservabilitySink>> build_connection_sinks(
    const ObservabilityBackendList& entries);

// The emitter of the port-wide observability entry, used while no address is
// known.
observability::ObservabilityEmitter build_port_emitter(
    const HostFilterMap<ObservabilityBackendList>& table,
    const std::optional<observability::TraceSampler>& sampler);

// The emitter for a connection's local address and (normalised) server name; a
// copy of `fallback` when no observability entry applies or none builds a sink.
observability::ObservabilityEmitter select_connection_emitter(
    const HostFilterMap<ObservabilityBackendList>& table,
    const std::optional<boost::asio::ip::address>& local,
    std::optional<std::string_view> server_name,
    const observability::ObservabilityEmitter& fallback);

// The attribute list of a connection error: type, message and both addresses.
std::vector<observability::Attribute> connection_error_attributes(std::string_view error_type,
                                                                  std::string_view message,
                                                                  const tcp::endpoint& client,
                                                                  const tcp::endpoint& server);

// The four address attributes alone, after `error.type`.
std::vector<observability::Attribute> address_attributes(std::string_view error_type,
                                                         const tcp::endpoint& client,
                                                         const tcp::endpoint& server);

// Emits one "Server error" record.
void log_server_error(const observability::ObservabilityEmitter& emitter, std::string message,
                      std::vector<observability::Attribute> attributes);

// Counts one failure of `stage` ("accept", "socket_setup", "proxy_protocol",
// "tls_handshake").
void count_connection_error(const observability::ObservabilityEmitter& emitter,
                            observability::FixedText transport, observability::FixedText stage);

// The TLS handshake metrics; nothing when the emitter has no sinks.
void record_tls_handshake(const observability::ObservabilityEmitter& emitter,
                          std::string_view host_label, observability::FixedText result);
void record_tls_handshake_duration(const observability::ObservabilityEmitter& emitter,
                                   std::string_view host_label, double seconds,
                                   std::string_view protocol_version, std::string_view cipher_suite,
                                   observability::FixedText result);
void update_tls_connections_active(const observability::ObservabilityEmitter& emitter,
                                   std::string_view host_label, std::int64_t delta);

// Reports the failure of one HTTP/2 stream of a TCP connection.
class Http2StreamErrorReporter {
  public:
    Http2StreamErrorReporter(observability::ObservabilityEmitter emitter, tcp::endpoint client,
                             tcp::endpoint server)
        : emitter_(std::move(emitter)), client_(client), server_(server) {}
    void operator()(std::string_view error) const;

  private:
    observability::ObservabilityEmitter emitter_;
    tcp::endpoint client_;
    tcp::endpoint server_;
};

}  // namespace tarvex::http_server
