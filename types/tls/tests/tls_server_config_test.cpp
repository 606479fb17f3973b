/*
 * Builds server configurations from TlsSettings and checks them from three sides: the OpenSSL
 * names of suites and groups, the GnuTLS priority string for QUIC, and handshakes with a real
 * client. build_server_config returns either a base configuration or an error, so the tests check
 * the result before they use it. For a handshake, the base is completed with a certificate
 * resolver and ALPN names and then turned into an OpenSSL context. Several expectations depend on
 * which algorithms the linked OpenSSL provides, so a different library build can change them.
 */
#include "types/tls/tls_server_config.hpp"

#include <cstdlib>

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "types/tls/pem.hpp"
#include "types/tls/tests/tls_test_support.hpp"

namespace tarvex::tls {
namespace {

using namespace testing;
using CS = CipherSuiteName;
using KX = KxGroupName;

// Settings left unset must resolve to a full working configuration: TLS 1.2 to 1.3, suites for
// both versions and no client authentication.
TEST(ServerConfig, Defaults) {
    auto base = build_server_config(TlsSettings{});
    ASSERT_TRUE(base) << base.error().message();
    EXPECT_EQ(
        openssl_cipher_suites(*base),
        (std::vector<std::string>{"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                  "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256",
                                  "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-GCM-SHA256"}));
    // The hybrid group of the defaults is missing from this OpenSSL and left out.
    EXPECT_EQ(openssl_groups(*base), (std::vector<std::string>{"P-256", "P-384"}));
    EXPECT_EQ(base->min_version, TlsVersion::Tls12);
    EXPECT_EQ(base->max_version, TlsVersion::Tls13);
    EXPECT_FALSE(base->client_auth);
}

// Covers which requested algorithms survive and which error is returned when none do.
TEST(ServerConfig, SelectionAndErrors) {
    struct Case {
        const char* what;
        TlsSettings settings;
        // When set, the build must fail with exactly this text; otherwise it must succeed.
        std::optional<std::string> error;
        // An empty list here, or in `groups`, means the row does not check it, not that the result
        // must be empty.
        std::vector<std::string> suites = {};
        std::vector<std::string> groups = {};
    };
    // Starts from default settings and applies `f`, so a row states only what differs from the
    // defaults.
    auto with = [](auto f) {
        TlsSettings s;
        f(s);
        return s;
    };
    // An algorithm that is not supported is dropped silently as long as another one remains; only
    // an empty remainder is an error. Suites have two separate errors: none could be resolved at
    // all, or some were resolved but none fits the version range.
    const std::vector<Case> cases = {
        {"chacha alone",
         with([](TlsSettings& s) { s.cipher_suites = {CS::Tls13Chacha20Poly1305Sha256}; }),
         "No valid cipher suites could be resolved from config"},
        {"chacha and aes",
         with([](TlsSettings& s) {
             // Three suites go in and two come out: ChaCha20 is dropped, and the repeated AES-128
             // suite is kept twice in its original order.
             s.cipher_suites = {CS::Tls13Chacha20Poly1305Sha256, CS::Tls13Aes128GcmSha256,
                                CS::Tls13Aes128GcmSha256};
         }),
         std::nullopt,
         {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
         {"P-256", "P-384"}},
        {"x25519 alone", with([](TlsSettings& s) { s.ecdh_curves = {KX::X25519}; }),
         "No valid key exchange groups could be resolved from config"},
        {"x25519 then p384",
         with([](TlsSettings& s) {
             // X25519 is dropped and P-384 remains, so the build succeeds; on its own, X25519
             // fails in the row above.
             s.ecdh_curves = {KX::X25519, KX::Secp384r1};
         }),
         std::nullopt,
         {},
         {"P-384"}},
        {"mlkem only (missing here)", with([](TlsSettings& s) { s.ecdh_curves = {KX::MlKem768}; }),
         "No valid key exchange groups could be resolved from config"},
        {"min above max", with([](TlsSettings& s) {
             s.min_version = TlsVersionSetting::Tls13;
             s.max_version = TlsVersionSetting::Tls12;
         }),
         "Maximum TLS version is older than minimum TLS version"},
        {"tls13 suite under a 1.2 ceiling", with([](TlsSettings& s) {
             // The suite itself resolves, but it exists only in TLS 1.3 and the range ends at 1.2.
             // That is why the error differs from the one for unresolved suites.
             s.cipher_suites = {CS::Tls13Aes128GcmSha256};
             s.max_version = TlsVersionSetting::Tls12;
         }),
         "no usable cipher suites configured"},
    };
    for (const auto& c : cases) {
        auto base = build_server_config(c.settings);
        if (c.error) {
            ASSERT_FALSE(base) << c.what;
            EXPECT_EQ(base.error().message(), *c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(base) << c.what << ": " << base.error().message();
        if (!c.suites.empty()) {
            EXPECT_EQ(openssl_cipher_suites(*base), c.suites) << c.what;
        }
        if (!c.groups.empty()) {
            EXPECT_EQ(openssl_groups(*base), c.groups) << c.what;
        }
    }
}

// One settings object is changed step by step, so each step keeps client authentication switched
// on and replaces only the source of trust.
TEST(ServerConfig, ClientAuthTrustSources) {
    TempDir dir;
    auto ca = make_cert({.common_name = "Test CA", .ca = true});
    auto other = make_cert({.common_name = "Other"});
    // Plain text and a private key stand before the CA certificate. The comparison with `ca.der`
    // below shows that neither becomes a trust anchor nor stops the reading.
    write_file(dir / "ca.pem", "junk before\n" + other.key_pem + ca.cert_pem);
    write_file(dir / "key-only.pem", other.key_pem);
    // A begin marker without its end marker, to get a parse error instead of an empty result.
    write_file(dir / "broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");

    TlsSettings s;
    s.client_auth = true;
    s.client_auth_required = true;
    s.client_auth_ca = {ClientAuthCa::Kind::File, (dir / "ca.pem").string()};
    auto base = build_server_config(s);
    ASSERT_TRUE(base) << base.error().message();
    ASSERT_TRUE(base->client_auth);
    EXPECT_EQ(base->client_auth->trust_anchors, std::vector<DerBytes>{ca.der});
    EXPECT_TRUE(base->client_auth->required);

    // This file parses without error but holds no certificate, so the failure comes from the empty
    // set of anchors and not from the PEM reader.
    s.client_auth_ca.path = (dir / "key-only.pem").string();
    EXPECT_EQ(build_server_config(s).error().message(), "no root trust anchors were provided");
    s.client_auth_ca.path = (dir / "broken.pem").string();
    EXPECT_EQ(build_server_config(s).error().message(),
              "missing section end marker: -----END CERTIFICATE-----");
    s.client_auth_ca.path = (dir / "missing.pem").string();
    // Checks only that the message names the file, not the rest of its wording.
    EXPECT_NE(build_server_config(s).error().message().find("missing.pem"), std::string::npos);

    s.client_auth_ca = {ClientAuthCa::Kind::WebPki, {}};
    base = build_server_config(s);
    ASSERT_TRUE(base);
    auto bundled = read_pem_sections(webpki_roots_pem());
    ASSERT_TRUE(bundled);
    // A lower bound lets the bundled list change over time, while the count comparison after it
    // still catches a root lost on the way into the configuration.
    EXPECT_GE(bundled->size(), 20u);
    EXPECT_EQ(base->client_auth->trust_anchors.size(), bundled->size());

    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    // SSL_CERT_FILE reduces the system store to the one test CA, so the result is known on any
    // machine. It must be set before the build and is removed before the ASSERT, so a failed build
    // cannot leave it set for later tests.
    s.client_auth_ca = {ClientAuthCa::Kind::System, {}};
    base = build_server_config(s);
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->client_auth->trust_anchors, std::vector<DerBytes>{ca.der});
}

// QUIC runs on TLS 1.3 alone, so the priority string names only that version, whatever the
// configuration allows for TCP.
TEST(ServerConfig, QuicPriorityIsAcceptedByGnuTls) {
    TlsSettings s;
    // The TLS 1.2 suite must not reach the string, and the hybrid group is not available here, so
    // one cipher and one group remain: AES-128-GCM and SECP384R1.
    s.cipher_suites = {CS::EcdheRsaAes128GcmSha256, CS::Tls13Aes128GcmSha256};
    s.ecdh_curves = {KX::Secp384r1, KX::X25519MlKem768};
    auto base = build_server_config(s);
    ASSERT_TRUE(base);
    const std::string priority = gnutls_priority(*base);
    EXPECT_EQ(priority,
              "NONE:+VERS-TLS1.3:+AES-128-GCM:+AEAD:+GROUP-SECP384R1:+SIGN-ALL:+COMP-NULL:"
              "+CTYPE-X509:%SERVER_PRECEDENCE:%DISABLE_TLS13_COMPAT_MODE");
    // Matching text does not prove that the string is valid, so GnuTLS parses it too, along with
    // the one from default settings. On failure `err` points at the place in the string that was
    // rejected.
    for (const std::string& p : {priority, gnutls_priority(*build_server_config({}))}) {
        gnutls_priority_t cache = nullptr;
        const char* err = nullptr;
        EXPECT_EQ(gnutls_priority_init(&cache, p.c_str(), &err), GNUTLS_E_SUCCESS)
            << (err ? err : "");
        gnutls_priority_deinit(cache);
    }
}

// The configuration decides what a real client can negotiate.
TEST(ServerConfig, HandshakeFollowsVersionsSuitesAndClientAuth) {
    auto leaf = make_cert({.common_name = "localhost", .dns_names = {"localhost"}});
    auto ca = make_cert({.common_name = "Client CA", .ca = true});
    // Issued by the client CA, unlike `stranger` below, which has no link to it. The handshakes at
    // the end depend on that difference.
    auto client = make_cert({.common_name = "alice", .issuer = &ca, .client_usage = true});
    auto stranger = make_cert({.common_name = "mallory", .client_usage = true});
    auto resolver = std::make_shared<FixedCertificateResolver>(
        std::make_shared<const CertifiedKey>(leaf.certified()));

    // Runs the whole path from settings to OpenSSL context. It uses EXPECT because the ASSERT
    // macros return without a value and cannot be used in a lambda that returns one.
    auto serve = [&](const TlsSettings& settings) {
        auto base = build_server_config(settings);
        EXPECT_TRUE(base) << base.error().message();
        return server_context(finish_server_config(
            *base, resolver, std::vector<std::string>{"h2", "http/1.1"}, nullptr));
    };

    auto plain = serve({});
    // The client lists http/1.1 first, yet h2 is chosen: the order of the server decides.
    auto r = handshake(plain->get(), {.alpn = {"http/1.1", "h2"}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.version, "TLSv1.3");
    EXPECT_EQ(r.alpn, "h2");
    EXPECT_EQ(r.server_certificate, leaf.der);
    r = handshake(plain->get(), {.alpn = {"http/1.1"}, .max_version = TLS1_2_VERSION});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.version, "TLSv1.2");
    EXPECT_EQ(r.alpn, "http/1.1");
    // ChaCha20 is never offered.
    EXPECT_FALSE(handshake(plain->get(), {.max_version = TLS1_2_VERSION,
                                          .tls12_ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305"})
                     .ok);
    // X25519 is the only group this client offers and the server does not have it, so there is no
    // common group.
    EXPECT_FALSE(handshake(plain->get(), {.groups = "X25519"}).ok);

    TlsSettings only13;
    only13.min_version = TlsVersionSetting::Tls13;
    // A client that ends at 1.2 and a server that starts at 1.3 share no version.
    EXPECT_FALSE(handshake(serve(only13)->get(), {.max_version = TLS1_2_VERSION}).ok);
    TlsSettings only12;
    only12.max_version = TlsVersionSetting::Tls12;
    // The client sets no limit here, so the result of 1.2 comes from the server's ceiling alone.
    EXPECT_EQ(handshake(serve(only12)->get(), {}).version, "TLSv1.2");

    TempDir dir;
    write_file(dir / "ca.pem", ca.cert_pem);
    TlsSettings mtls;
    mtls.client_auth = true;
    mtls.client_auth_required = true;
    mtls.client_auth_ca = {ClientAuthCa::Kind::File, (dir / "ca.pem").string()};
    auto required = serve(mtls);
    EXPECT_TRUE(handshake(required->get(), {.client_cert = &client}).ok);
    EXPECT_FALSE(handshake(required->get(), {}).ok);
    // Presenting a certificate is not enough; it must chain to the CA in the configured file.
    EXPECT_FALSE(handshake(required->get(), {.client_cert = &stranger}).ok);
    mtls.client_auth_required = false;
    auto optional = serve(mtls);
    EXPECT_TRUE(handshake(optional->get(), {}).ok);
    // Optional means that a client may send no certificate. One that is sent is still verified, so
    // the stranger fails here although an anonymous client gets in.
    EXPECT_FALSE(handshake(optional->get(), {.client_cert = &stranger}).ok);
}

}  // namespace
}  // namespace tarvex::tls
