#pragma once

// The protocol half of a host's TLS server configuration, made from its `TlsSettings`: which
// suites, groups and versions a client can negotiate, and whether and against which roots a
// client certificate is checked. Providers complete it with their certificate source.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "types/tls/tls_acceptor.hpp"
#include "types/tls/tls_settings.hpp"

namespace tarvex::tls {

struct ServerConfigBase {
    std::vector<CipherSuiteName> cipher_suites;  // preference order
    std::vector<KxGroupName> kx_groups;          // preference order; all available here
    TlsVersion min_version = TlsVersion::Tls12;
    TlsVersion max_version = TlsVersion::Tls13;
    std::optional<ClientAuthentication> client_auth;
};

Result<ServerConfigBase> build_server_config(const TlsSettings& settings);

// OpenSSL's names, in preference order.
std::vector<std::string> openssl_cipher_suites(const ServerConfigBase& base);
std::vector<std::string> openssl_groups(const ServerConfigBase& base);
// The GnuTLS priority string of the TLS 1.3 part, for QUIC (which is TLS 1.3 only).
std::string gnutls_priority(const ServerConfigBase& base);

// The finished configuration.
TlsServerConfig finish_server_config(const ServerConfigBase& base,
                                     std::shared_ptr<const CertificateResolver> resolver,
                                     std::optional<std::vector<std::string>> alpn,
                                     std::shared_ptr<const SessionTicketer> ticketer);

// The bundled public roots (PEM), for `client_auth_ca webpki`.
std::string_view webpki_roots_pem();

}  // namespace tarvex::tls
