#pragma once
// The GnuTLS side of a QUIC server configuration: one credentials object whose certificate is
// chosen inside each handshake from the client's server name, the TLS 1.3 priorities QUIC
// needs, and the per-connection sessions handed to ngtcp2.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "core/result.hpp"
#include "modules/http-server/server/quic/quic_config.hpp"

namespace tarvex::http_server {

// A certificate in GnuTLS's form, converted once and shared by every handshake that uses it.
struct GnutlsCertifiedKey {
    std::vector<gnutls_pcert_st> chain;
    gnutls_privkey_t key = nullptr;
    // The leaf's OCSP response, stapled for clients that ask; empty: none to staple.
    std::vector<unsigned char> ocsp_der;
    gnutls_ocsp_data_st ocsp{};
    ~GnutlsCertifiedKey();
};

// Lives inside each connection; GnuTLS's session pointer leads back to it. `conn_ref` must stay
// the first member: ngtcp2's GnuTLS glue reads the session pointer as an ngtcp2_crypto_conn_ref.
struct QuicTlsSessionRef {
    ngtcp2_crypto_conn_ref conn_ref{};
    const QuicTlsContext* tls = nullptr;
    // Kept for the session's life: GnuTLS reads the chosen key after the callback returned.
    std::shared_ptr<const GnutlsCertifiedKey> chosen;
};

class QuicTlsContext {
  public:
    static Result<std::shared_ptr<const QuicTlsContext>> create(
        QuicCertificateResolver resolver, const std::optional<QuicClientAuth>& client_auth,
        QuicClientAuthResolver client_auth_resolver = {});
    ~QuicTlsContext();
    QuicTlsContext(const QuicTlsContext&) = delete;
    QuicTlsContext& operator=(const QuicTlsContext&) = delete;

    // A server session ready for ngtcp2; `ref` must outlive it.
    Result<gnutls_session_t> new_session(QuicTlsSessionRef& ref) const;

    // The GnuTLS form of the certificate for `server_name`; null when none applies.
    std::shared_ptr<const GnutlsCertifiedKey> certificate_for(
        std::optional<std::string_view> server_name) const;

    // Once the client hello is read: asks for the client certificates of the host the server
    // name chose, with that host's authorities, and has the handshake verify them.
    int choose_client_auth(gnutls_session_t session) const;

  private:
    QuicTlsContext() = default;

    // Credentials that carry these authorities (and the same certificate choice), made once.
    Result<gnutls_certificate_credentials_t> credentials_for(
        const std::shared_ptr<const tls::ClientAuthentication>& auth) const;

    QuicCertificateResolver resolver_;
    QuicClientAuthResolver client_auth_resolver_;
    struct AuthCredentials {
        std::weak_ptr<const tls::ClientAuthentication> auth;
        gnutls_certificate_credentials_t credentials = nullptr;
        ~AuthCredentials();
    };
    // Kept for the context's life: sessions of it may still use any of them.
    mutable std::mutex auth_lock_;
    mutable std::vector<std::unique_ptr<AuthCredentials>> auth_credentials_;
    bool client_auth_ = false;
    bool client_auth_required_ = false;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
    mutable std::mutex cache_lock_;
    mutable std::map<const QuicCertificate*, std::pair<std::weak_ptr<const QuicCertificate>,
                                                       std::shared_ptr<const GnutlsCertifiedKey>>>
        cache_;
};

// Facts of an established session.
std::optional<std::string> session_server_name(gnutls_session_t session);
std::string session_alpn(gnutls_session_t session);
std::string session_tls_version(gnutls_session_t session);
std::string session_cipher_suite(gnutls_session_t session);
std::optional<http::ClientCertificates> session_peer_certificates(gnutls_session_t session);

}  // namespace tarvex::http_server
