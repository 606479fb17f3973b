#pragma once
// OpenSSL's form of the library-neutral TLS seam, for TCP connections: the front context
// that reads a client hello before any host is chosen, the per-host contexts converted from a
// `TlsServerConfig`, and the certificate choice inside the handshake.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "core/result.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::http_server {

using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// The OpenSSL context of a configuration for the calling thread's library context
// (types/tls/thread_library.hpp), converted once for each and kept with the configuration.
Result<SSL_CTX*> openssl_context_for(const tls::TlsServerConfig& config);

// What one handshake settles inside the client-hello callback. Lives with the connection.
struct HandshakeSelection {
    // Chooses the acceptor for the raw server name (none when the client sent none); null
    // when no host serves it.
    std::function<tls::SharedTlsAcceptor(const std::optional<std::string>& raw_name)> choose;

    bool hello_seen = false;
    std::optional<std::string> raw_name;
    std::vector<std::string> alpn_offered;
    tls::SharedTlsAcceptor acceptor;
    // The configuration the handshake moved to, kept for the connection's life: an acceptor
    // may make one for this connection alone.
    tls::SharedTlsServerConfig config;
    std::string context_error;  // the acceptor's configuration could not be converted
    std::chrono::steady_clock::time_point handshake_start;
};

// The context every TLS connection starts with: it only reads the client hello, then the
// handshake continues with the chosen host's context. One for each thread library context;
// sessions resumed by ID are found whichever thread made them.
SSL_CTX* front_ssl_context();

// Attaches `selection` to a connection's SSL object before its handshake.
void attach_handshake_selection(SSL* ssl, HandshakeSelection* selection);

// "TLSv1.3" and the like; "unknown" for anything else.
std::string protocol_version_label(const SSL* ssl);
std::string cipher_suite_label(const SSL* ssl);

// The client's certificate chain as DER, leaf first; none when it sent none.
std::optional<std::vector<std::vector<std::uint8_t>>> peer_certificate_chain(const SSL* ssl);

// A certified key read from PEM texts: every certificate of `chain_pem` (leaf first) and the
// private key of `key_pem`.
Result<tls::CertifiedKey> certified_key_from_pem(std::string_view chain_pem,
                                                 std::string_view key_pem);

}  // namespace tarvex::http_server
