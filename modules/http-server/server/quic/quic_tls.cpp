#include "modules/http-server/server/quic/quic_tls.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace tarvex::http_server {

namespace {

// TLS 1.3 only (QUIC carries no other), with the cipher suites QUIC defines; the middlebox
// compatibility mode must be off, QUIC has no ChangeCipherSpec.
constexpr const char* quic_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";

Error gnutls_error(std::string_view step, int code) {
    return Error(fmt::format("{}: {}", step, gnutls_strerror(code)));
}

int retrieve_certificate(gnutls_session_t session, const gnutls_cert_retr_st*,
                         gnutls_pcert_st** pcert, unsigned int* pcert_length,
                         gnutls_ocsp_data_st** ocsp, unsigned int* ocsp_length,
                         gnutls_privkey_t* privkey, unsigned int* flags) {
    auto* ref = static_cast<QuicTlsSessionRef*>(gnutls_session_get_ptr(session));
    if (ref == nullptr || ref->tls == nullptr)
        return -1;
    auto key = ref->tls->certificate_for(session_server_name(session));
    if (!key || key->chain.empty())
        return -1;
    ref->chosen = key;
    *pcert = const_cast<gnutls_pcert_st*>(key->chain.data());
    *pcert_length = static_cast<unsigned>(key->chain.size());
    *privkey = key->key;
    *flags = 0;
    // Only the leaf's status is stapled; GnuTLS sends it to clients that asked for one.
    if (!key->ocsp_der.empty()) {
        *ocsp = const_cast<gnutls_ocsp_data_st*>(&key->ocsp);
        *ocsp_length = 1;
    } else {
        *ocsp = nullptr;
        *ocsp_length = 0;
    }
    return 0;
}

int post_client_hello(gnutls_session_t session) {
    auto* ref = static_cast<QuicTlsSessionRef*>(gnutls_session_get_ptr(session));
    if (ref == nullptr || ref->tls == nullptr)
        return GNUTLS_E_INTERNAL_ERROR;
    return ref->tls->choose_client_auth(session);
}

// Client certificates are for authenticating TLS clients (the purpose a TCP handshake checks).
gnutls_typed_vdata_st client_purpose[] = {
    {GNUTLS_DT_KEY_PURPOSE_OID,
     reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT)), 0},
};

// Checks a certificate the client sent; a client that sent none passes, for a host that asks
// for one without requiring it.
int verify_optional_client_certificate(gnutls_session_t session) {
    unsigned count = 0;
    if (gnutls_certificate_get_peers(session, &count) == nullptr || count == 0)
        return 0;
    unsigned status = 0;
    const int rv = gnutls_certificate_verify_peers(session, client_purpose, 1, &status);
    return rv == 0 && status == 0 ? 0 : -1;
}

// Asks for the client's certificate and has the handshake check it as the TCP side does: a
// required one must be there; an optional one is checked only when it is sent (the library's
// own check would refuse a client without one).
void ask_for_client_certificate(gnutls_session_t session, bool required) {
    gnutls_certificate_server_set_request(session,
                                          required ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
    if (required)
        gnutls_session_set_verify_cert2(session, client_purpose, 1, 0);
    else
        gnutls_session_set_verify_function(session, verify_optional_client_certificate);
}

std::shared_ptr<const GnutlsCertifiedKey> convert(const QuicCertificate& cert) {
    auto out = std::make_shared<GnutlsCertifiedKey>();
    for (const auto& der : cert.chain) {
        gnutls_pcert_st pcert;
        gnutls_datum_t datum{const_cast<unsigned char*>(der.data()),
                             static_cast<unsigned>(der.size())};
        if (gnutls_pcert_import_x509_raw(&pcert, &datum, GNUTLS_X509_FMT_DER, 0) < 0)
            return nullptr;
        out->chain.push_back(pcert);
    }
    if (gnutls_privkey_init(&out->key) < 0)
        return nullptr;
    gnutls_datum_t datum{const_cast<unsigned char*>(cert.private_key.data()),
                         static_cast<unsigned>(cert.private_key.size())};
    if (gnutls_privkey_import_x509_raw(out->key, &datum, GNUTLS_X509_FMT_DER, nullptr, 0) < 0)
        return nullptr;
    if (cert.ocsp_response && !cert.ocsp_response->empty()) {
        out->ocsp_der.assign(cert.ocsp_response->begin(), cert.ocsp_response->end());
        // No expiry of GnuTLS's own: the resolver stops handing out a response past its
        // nextUpdate, which gives a new key without it.
        out->ocsp.version = 0;
        out->ocsp.response = {out->ocsp_der.data(), static_cast<unsigned>(out->ocsp_der.size())};
        out->ocsp.exptime = 0;
    }
    return out;
}

}  // namespace

GnutlsCertifiedKey::~GnutlsCertifiedKey() {
    for (auto& c : chain)
        gnutls_pcert_deinit(&c);
    if (key)
        gnutls_privkey_deinit(key);
}

QuicTlsContext::AuthCredentials::~AuthCredentials() {
    if (credentials)
        gnutls_certificate_free_credentials(credentials);
}

Result<std::shared_ptr<const QuicTlsContext>> QuicTlsContext::create(
    QuicCertificateResolver resolver, const std::optional<QuicClientAuth>& client_auth,
    QuicClientAuthResolver client_auth_resolver) {
    std::shared_ptr<QuicTlsContext> ctx(new QuicTlsContext());
    ctx->resolver_ = std::move(resolver);
    ctx->client_auth_resolver_ = std::move(client_auth_resolver);
    if (int rv = gnutls_certificate_allocate_credentials(&ctx->credentials_); rv < 0)
        return tl::unexpected(gnutls_error("creating the TLS server configuration builder", rv));
    gnutls_certificate_set_retrieve_function3(ctx->credentials_, retrieve_certificate);
    if (client_auth) {
        ctx->client_auth_ = true;
        ctx->client_auth_required_ = client_auth->required;
        for (const auto& der : client_auth->trust_anchors) {
            gnutls_datum_t datum{const_cast<unsigned char*>(der.data()),
                                 static_cast<unsigned>(der.size())};
            int rv = gnutls_certificate_set_x509_trust_mem(ctx->credentials_, &datum,
                                                           GNUTLS_X509_FMT_DER);
            if (rv < 0)
                return tl::unexpected(gnutls_error("reading a client-certificate authority", rv));
        }
    }
    const char* where = nullptr;
    if (int rv = gnutls_priority_init(&ctx->priority_, quic_priority, &where); rv < 0)
        return tl::unexpected(gnutls_error("setting the QUIC cipher suites", rv));
    return std::shared_ptr<const QuicTlsContext>(std::move(ctx));
}

QuicTlsContext::~QuicTlsContext() {
    if (priority_)
        gnutls_priority_deinit(priority_);
    if (credentials_)
        gnutls_certificate_free_credentials(credentials_);
}

std::shared_ptr<const GnutlsCertifiedKey> QuicTlsContext::certificate_for(
    std::optional<std::string_view> server_name) const {
    if (!resolver_)
        return nullptr;
    SharedQuicCertificate cert = resolver_(server_name);
    if (!cert)
        return nullptr;
    std::lock_guard guard(cache_lock_);
    if (auto it = cache_.find(cert.get()); it != cache_.end()) {
        if (auto alive = it->second.first.lock(); alive == cert)
            return it->second.second;
        cache_.erase(it);
    }
    auto converted = convert(*cert);
    if (!converted)
        return nullptr;
    // Certificates a resolver no longer hands out are forgotten on the next insertion.
    std::erase_if(cache_, [](const auto& e) { return e.second.first.expired(); });
    cache_[cert.get()] = {cert, converted};
    return converted;
}

Result<gnutls_certificate_credentials_t> QuicTlsContext::credentials_for(
    const std::shared_ptr<const tls::ClientAuthentication>& auth) const {
    std::lock_guard guard(auth_lock_);
    for (const auto& entry : auth_credentials_) {
        if (entry->auth.lock() == auth)
            return entry->credentials;
    }
    auto entry = std::make_unique<AuthCredentials>();
    entry->auth = auth;
    if (int rv = gnutls_certificate_allocate_credentials(&entry->credentials); rv < 0)
        return tl::unexpected(gnutls_error("creating the TLS server configuration builder", rv));
    gnutls_certificate_set_retrieve_function3(entry->credentials, retrieve_certificate);
    for (const auto& der : auth->trust_anchors) {
        gnutls_datum_t datum{const_cast<unsigned char*>(der.data()),
                             static_cast<unsigned>(der.size())};
        if (int rv = gnutls_certificate_set_x509_trust_mem(entry->credentials, &datum,
                                                           GNUTLS_X509_FMT_DER);
            rv < 0)
            return tl::unexpected(gnutls_error("reading a client-certificate authority", rv));
    }
    gnutls_certificate_credentials_t made = entry->credentials;
    auth_credentials_.push_back(std::move(entry));
    return made;
}

int QuicTlsContext::choose_client_auth(gnutls_session_t session) const {
    if (!client_auth_resolver_)
        return 0;
    std::optional<std::string> name = session_server_name(session);
    std::shared_ptr<const tls::ClientAuthentication> auth =
        client_auth_resolver_(name ? std::optional<std::string_view>(*name) : std::nullopt);
    if (!auth)
        return 0;
    auto credentials = credentials_for(auth);
    if (!credentials)
        return GNUTLS_E_INTERNAL_ERROR;
    if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, *credentials); rv < 0)
        return rv;
    ask_for_client_certificate(session, auth->required);
    return 0;
}

Result<gnutls_session_t> QuicTlsContext::new_session(QuicTlsSessionRef& ref) const {
    gnutls_session_t session = nullptr;
    if (int rv = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET); rv < 0)
        return tl::unexpected(gnutls_error("creating a TLS session", rv));
    auto fail = [&](std::string_view step, int rv) -> Result<gnutls_session_t> {
        gnutls_deinit(session);
        return tl::unexpected(gnutls_error(step, rv));
    };
    if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0)
        return fail("preparing the TLS session for QUIC", GNUTLS_E_INTERNAL_ERROR);
    if (int rv = gnutls_priority_set(session, priority_); rv < 0)
        return fail("setting the session's priorities", rv);
    if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_); rv < 0)
        return fail("setting the session's credentials", rv);
    // h3 first: the server's order decides.
    gnutls_datum_t alpn[2] = {{(unsigned char*)"h3", 2}, {(unsigned char*)"h3-29", 5}};
    if (int rv = gnutls_alpn_set_protocols(session, alpn, 2,
                                           GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
        rv < 0)
        return fail("setting the application protocols", rv);
    if (client_auth_) {
        ask_for_client_certificate(session, client_auth_required_);
    }
    if (client_auth_resolver_) {
        gnutls_handshake_set_post_client_hello_function(session, post_client_hello);
    }
    ref.tls = this;
    gnutls_session_set_ptr(session, &ref.conn_ref);
    return session;
}

std::optional<std::string> session_server_name(gnutls_session_t session) {
    char name[256];
    size_t len = sizeof name;
    unsigned type = 0;
    if (gnutls_server_name_get(session, name, &len, &type, 0) != 0 || type != GNUTLS_NAME_DNS)
        return std::nullopt;
    return std::string(name, strnlen(name, len));
}

std::string session_alpn(gnutls_session_t session) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) != 0)
        return {};
    return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

std::string session_tls_version(gnutls_session_t session) {
    switch (gnutls_protocol_get_version(session)) {
        case GNUTLS_TLS1_3:
            return "TLSv1.3";
        case GNUTLS_TLS1_2:
            return "TLSv1.2";
        default:
            return "unknown";
    }
}

std::string session_cipher_suite(gnutls_session_t session) {
    const char* name = gnutls_ciphersuite_get(session);
    return name ? name : "unknown";
}

std::optional<http::ClientCertificates> session_peer_certificates(gnutls_session_t session) {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (certs == nullptr || count == 0)
        return std::nullopt;
    http::ClientCertificates out;
    for (unsigned i = 0; i < count; ++i)
        out.chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    return out;
}

}  // namespace tarvex::http_server
