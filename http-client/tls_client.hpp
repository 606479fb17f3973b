#pragma once

// TLS towards upstreams: the client configurations (trust anchors, client certificate, ALPN),
// their per-generation cache, the accept-any verifier and the trust-store loader. Every
// outbound TLS connection of the server is made from a configuration built here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http-client/pem.hpp"
#include "http-client/upstream_error.hpp"
#include "http-client/upstream_stream.hpp"

namespace tarvex::http_client {

using CertificateList = std::vector<std::vector<std::uint8_t>>;
using SharedCertificateList = std::shared_ptr<const CertificateList>;

// The certificate chain (leaf first) and private key a TLS client presents.
struct UpstreamClientIdentity {
    CertificateList chain;
    PemPrivateKey key;
};
using SharedClientIdentity = std::shared_ptr<const UpstreamClientIdentity>;

// The TLS sessions servers gave connections made with one configuration, by server (name and
// address): the next connection to the same server offers its session again and resumes it,
// instead of a full handshake with the certificate sent and checked once more.
class TlsSessionCache;

// A built client configuration; immutable and shared by every connection made with it.
struct UpstreamTlsConfig {
    std::shared_ptr<boost::asio::ssl::context> context;
    bool verifies = true;  // false with NoServerVerifier
    std::shared_ptr<TlsSessionCache> sessions;
};
using SharedTlsConfig = std::shared_ptr<const UpstreamTlsConfig>;

struct TlsClientOptions {
    bool http2 = false;
    bool http2_only = false;
    bool no_verification = false;
    SharedClientIdentity client_identity;
    SharedCertificateList ca;
};

// The server-certificate verifier that accepts every chain and handshake signature without
// checking them. It holds no state.
struct NoServerVerifier {
    static constexpr std::string_view debug_name = "NoServerVerifier";
    static void install(boost::asio::ssl::context& context);
};

// The trust anchors used when no `ca` is given: $SSL_CERT_FILE and/or $SSL_CERT_DIR when set,
// else the system's bundle. All or nothing: any load error yields an empty list (and every
// verified handshake then fails).
struct TrustRoots {
    CertificateList certificates;
    std::vector<std::string> errors;
};
TrustRoots load_trust_roots();

// The configuration for these options: from the generation's cache unless a client identity
// or CA bundle is given, in which case (by content) from the second, bounded cache. Never
// fails: unusable roots and keys give fewer anchors or no client certificate.
SharedTlsConfig build_upstream_tls_config(const TlsClientOptions& options);

// Empties both caches: a new configuration generation builds its configurations afresh.
void reset_upstream_tls_caches();

// How many configurations the caches hold (for tests).
std::size_t upstream_tls_cache_size();

// The TLS server name of a URL host: IPv6 literals lose their brackets. IP literals are
// verified against the certificate's IP addresses and send no SNI. Error text when the host is
// neither a DNS name nor an IP address.
struct TlsServerName {
    std::string name;
    bool is_ip = false;
};
tl::expected<TlsServerName, std::string> tls_server_name(std::string_view host);

// Runs the client handshake over a connected socket stream and returns the TLS stream, or the
// TLS library's error text.
boost::asio::awaitable<tl::expected<UpstreamStreamPtr, std::string>> tls_handshake(
    boost::asio::ip::tcp::socket socket, const SharedTlsConfig& config,
    const TlsServerName& server_name);
boost::asio::awaitable<tl::expected<UpstreamStreamPtr, std::string>> tls_handshake(
    boost::asio::local::stream_protocol::socket socket, const SharedTlsConfig& config,
    const TlsServerName& server_name);

}  // namespace tarvex::http_client
