#pragma once
// What HTTP/3 serving takes from the port it belongs to: the QUIC server configurations (by
// local address, or one for every address), the certificate choice by server name inside the
// handshake, the per-host HTTP/3 settings, and the request handler that every request stream
// goes to. Everything here is immutable once built and shared by every primary thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/cancellation.hpp"
#include "core/result.hpp"
#include "types/http/http_context.hpp"
#include "types/http/http_message.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::http_server {

// A certificate chain (DER, leaf first) with its private key (PKCS#8 DER): what the TLS
// providers hand out for TCP as well.
using QuicCertificate = tls::CertifiedKey;
using SharedQuicCertificate = tls::SharedCertifiedKey;

// Chooses the certificate of one handshake from the server name the client sent (none when it
// sent none); none fails the handshake. Called on any primary thread at once.
using QuicCertificateResolver =
    std::function<SharedQuicCertificate(std::optional<std::string_view> server_name)>;

// The client certificates a handshake asks for, chosen like the certificate from the server name:
// none when the host asks for none. The handle stays the same for as long as the host's settings
// do, so what is made of it once is kept.
using QuicClientAuthResolver = std::function<std::shared_ptr<const tls::ClientAuthentication>(
    std::optional<std::string_view> server_name)>;

struct QuicClientAuth {
    std::vector<std::vector<std::uint8_t>> trust_anchors;  // DER CA certificates
    bool required = true;  // false: ask for a certificate but also serve clients without one
};

class QuicTlsContext;

// Which transport tuning a configuration carries: hosts' configurations, or the listener's own
// fallback, under which every handshake fails (it has no certificate).
enum class QuicTransportProfile : std::uint8_t { Port, ListenerDefault };

// One QUIC server configuration: the TLS part (certificate choice, client certificates) and the
// transport tuning. The GnuTLS form is built by `make_quic_server_config`.
struct QuicServerConfig {
    QuicCertificateResolver resolver;
    std::optional<QuicClientAuth> client_auth;
    QuicClientAuthResolver client_auth_resolver;
    QuicTransportProfile profile = QuicTransportProfile::Port;
    std::shared_ptr<const QuicTlsContext> tls;
};
using SharedQuicServerConfig = std::shared_ptr<const QuicServerConfig>;

// Builds the TLS side of a configuration; its error names the failed step.
// `client_auth` applies to every handshake; `client_auth_resolver`, when given, chooses per
// server name instead.
Result<SharedQuicServerConfig> make_quic_server_config(
    QuicCertificateResolver resolver, std::optional<QuicClientAuth> client_auth,
    QuicTransportProfile profile, QuicClientAuthResolver client_auth_resolver = {});

// The port's QUIC configurations.
struct QuicConfigs {
    SharedQuicServerConfig general;
    std::map<boost::asio::ip::address, SharedQuicServerConfig> by_local_address;

    // The configuration for a connection whose datagrams were sent to `local`: an IPv4-mapped
    // IPv6 address counts as its IPv4 address, and without an entry for the address the
    // address-independent configuration applies, as for TCP. Null when neither exists.
    SharedQuicServerConfig lookup(const std::optional<boost::asio::ip::address>& local) const;
};

// Settings of the HTTP/3 engine for one host.
struct Http3Settings {
    std::uint64_t max_field_section_size = 65536;
    std::size_t qpack_max_table_capacity = 0;
    std::size_t qpack_blocked_streams = 0;
    bool enable_connect_protocol = false;
};

// What a connection knows once its handshake is done; shared with every request it carries.
struct QuicConnectionFacts {
    http::SocketAddress client;
    std::optional<http::SocketAddress> server;
    std::optional<std::string> server_name;  // as the client sent it
    std::optional<http::ClientCertificates> client_certificates;
    std::string tls_version;  // "TLSv1.3"
    std::string cipher_suite;
    std::string alpn;  // "h3" or "h3-29"
    // Whatever the request handler settles once per connection (on the connection's own
    // thread, with its first request) and keeps with it.
    mutable std::shared_ptr<const void> server_state;
};

class RequestDeadline;

// `deadline` is the request's own: its signal also ends the handling when the client gives the
// request up, so time-outs taken under it must not run apart from the handling's coroutine.
using Http3RequestHandler = std::function<boost::asio::awaitable<Result<http::HttpResponseMessage>>(
    http::HttpRequest request, std::shared_ptr<const QuicConnectionFacts> facts,
    RequestDeadline* deadline)>;

// Failures below the level of a request.
struct QuicConnectionEvent {
    std::string_view
        error_type;  // "quic_accept_error", "quic_connection_error", "quic_stream_error"
    std::string message;
    std::string error_message;
    std::optional<http::SocketAddress> client;
    std::optional<http::SocketAddress> server;
    // The server name the client sent in its handshake, as sent; none before the handshake is
    // done. A failure of an established connection goes where that host's events go.
    std::optional<std::string> server_name;
};

// The per-connection view of the port's current state, taken once per new connection; a
// reload replaces it for later connections and cancels `port_token`, which ends the
// connections taken under it gracefully.
struct QuicPortView {
    std::shared_ptr<const QuicConfigs> quic_configs;
    std::shared_ptr<core::CancellationToken> port_token;
    // The host's HTTP/3 settings for the server address and the server name as sent.
    std::function<Http3Settings(const std::optional<boost::asio::ip::address>& server_ip,
                                std::optional<std::string_view> server_name)>
        host_settings;
    Http3RequestHandler handler;
    // How long a request stream may take to bring its whole head. One still short of it then
    // is refused, so a client that sends part of a HEADERS frame and keeps the connection
    // alive holds neither the stream nor what it buffered.
    std::chrono::nanoseconds request_head_timeout = std::chrono::seconds(30);
    // How long a connection may stay without a request before it is ended gracefully.
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
    // Where connection failures go; the process logger when unset.
    std::function<void(const QuicConnectionEvent&)> report;
};
using QuicPortViewSource = std::function<std::shared_ptr<const QuicPortView>()>;

}  // namespace tarvex::http_server
