/*
 * Takes TLS tests from configuration to finished connection: value builders nest into entries and
 * blocks, make_cert yields keys and certificates for a resolver to hand out, server_context turns
 * a TlsServerConfig into an SSL_CTX, and handshake runs a client against it. An issuer must be
 * made before the certificates it signs, since make_cert signs with the issuer's stored key. The
 * context's callbacks hold raw pointers into or through the TestServer, so that object has to
 * outlive the handshakes made on it. For resumption, the session of one HandshakeResult goes into
 * the next call's ClientOptions.
 */
#pragma once

// Test helpers: configuration blocks by hand, certificates made on the spot, and a real
// OpenSSL handshake between a server context and a client over an in-memory BIO pair.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/server_configuration.hpp"
#include "types/tls/openssl_handles.hpp"
#include "types/tls/session_tickets.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::tls::testing {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationSpan;
using core::ServerConfigurationValue;

// The value builders have distinct names because a literal such as 1 would be ambiguous between
// overloads taking std::int64_t, double and bool.
inline ServerConfigurationValue str(std::string s) {
    return ServerConfigurationValue::string(std::move(s));
}
inline ServerConfigurationValue num(std::int64_t n) {
    return ServerConfigurationValue::number(n);
}
inline ServerConfigurationValue flt(double f) {
    return ServerConfigurationValue::floating(f);
}
inline ServerConfigurationValue boolean(bool b) {
    return ServerConfigurationValue::boolean(b);
}
inline ServerConfigurationValue interp(std::vector<core::InterpolationPart> parts) {
    return ServerConfigurationValue::interpolated(std::move(parts));
}

inline ServerConfigurationSpan at(std::uint64_t line, std::uint64_t column = 1) {
    return {line, column, std::string("tarvex.conf")};
}

// Omitted children stay nullopt, which differs from passing a block that has no directives in it.
inline ServerConfigurationDirectiveEntry entry(
    std::vector<ServerConfigurationValue> args,
    std::optional<ServerConfigurationBlock> children = {},
    std::optional<ServerConfigurationSpan> span = {}) {
    return {std::move(args), std::move(children), std::move(span)};
}

// block({{"name", {entry(...), entry(...)}}, ...})
inline ServerConfigurationBlock block(
    std::initializer_list<std::pair<std::string, std::vector<ServerConfigurationDirectiveEntry>>>
        directives,
    std::optional<ServerConfigurationSpan> span = {}) {
    ServerConfigurationBlock b;
    auto& map = b.directives_mut();
    for (const auto& [name, entries] : directives) {
        // A name listed twice adds to the same list: {"a", {x}}, {"a", {y}} ends as a: x, y, in
        // that order. A name with no entries still gets a key with an empty list.
        auto& list = map[name];
        list.insert(list.end(), entries.begin(), entries.end());
    }
    b.span = std::move(span);
    return b;
}

// A fresh directory under the temporary folder, removed with the object.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarvex-tls-XXXXXX").string();
        // mkdtemp creates the directory and replaces the XXXXXX inside the string's own buffer, so
        // the pattern must be writable and is the real path only after this call.
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing a
        // filesystem_error out of a destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view text) {
    // Mode "wb" empties an existing file first, so a second write to the same path replaces the
    // content rather than adding to it.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// A file that can't be opened gives an empty string, so the caller can't tell it from an empty
// file.
inline std::string read_file(const std::filesystem::path& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// Encodes in two passes: with a null output i2d_X509 only returns the length, then the second call
// writes into the buffer sized from it.
inline DerBytes to_der(X509* cert) {
    int len = i2d_X509(cert, nullptr);
    DerBytes der(static_cast<std::size_t>(len));
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy and der
    // keeps its own start.
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    return der;
}

// BIO_get_mem_data lends a pointer into the BIO's memory, with no promise of a terminating zero.
// The string is therefore built from the length, and is a copy that outlives the BIO.
inline std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// One generated identity in the forms tests need: live OpenSSL objects, DER and PEM. Copies share
// the X509 and EVP_PKEY but carry their own bytes, so editing der or a PEM string leaves cert and
// key as they were.
struct TestCert {
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;
    DerBytes der;
    DerBytes pkcs8;
    std::string cert_pem;
    std::string key_pem;              // PKCS#8
    std::string key_pem_traditional;  // PKCS#1 for RSA, SEC1 for EC

    // The chain holds this certificate alone, even when another one issued it; a test that needs
    // the issuer in the chain has to append it.
    CertifiedKey certified() const { return CertifiedKey{{der}, pkcs8, std::nullopt}; }
};

struct CertOptions {
    std::string common_name = "test";
    std::vector<std::string> dns_names;
    // Borrowed, and read only while make_cert runs. Both its certificate and its private key are
    // used.
    const TestCert* issuer = nullptr;  // none: self-signed
    bool ca = false;
    bool rsa = false;
    long serial = 1;
    // Offsets are seconds from now. The defaults make a certificate valid from an hour ago until a
    // day ahead; not_after_offset = -60 makes one that expired a minute ago.
    std::int64_t not_before_offset = -3600;
    std::int64_t not_after_offset = 86400;
    bool client_usage = false;
};

// Builds the certificate field by field, signs it, and only then exports it. The order matters:
// the subject is set before the issuer name is copied, because a self-signed certificate reads its
// own subject, and the signature comes after the last extension because it covers them all.
inline TestCert make_cert(const CertOptions& options) {
    ossl::PkeyPtr key(options.rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    ossl::X509Ptr cert(X509_new());
    // The encoded version counts from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), options.serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), options.not_before_offset);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), options.not_after_offset);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(options.common_name.c_str()),
                               -1, -1, 0);
    // Without an issuer both pointers refer to the new certificate and key themselves, which is
    // what makes the result self-signed.
    X509* issuer_cert = options.issuer ? options.issuer->cert.get() : cert.get();
    EVP_PKEY* issuer_key = options.issuer ? options.issuer->key.get() : key.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
    X509V3_CTX ctx;
    // Gives the extension code the issuer and subject certificates, for values that are derived
    // from them.
    X509V3_set_ctx(&ctx, issuer_cert, cert.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        // X509_add_ext stores a copy, with -1 meaning at the end, so the extension made here still
        // has to be freed.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (options.ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    if (!options.dns_names.empty()) {
        // Joins the names into OpenSSL's configuration syntax: a.test and b.test become
        // "DNS:a.test,DNS:b.test".
        std::string san;
        for (const auto& n : options.dns_names)
            san += (san.empty() ? "DNS:" : ",DNS:") + n;
        add(NID_subject_alt_name, san);
    }
    if (options.client_usage)
        add(NID_ext_key_usage, "clientAuth");
    X509_sign(cert.get(), issuer_key, EVP_sha256());

    TestCert out;
    out.der = to_der(cert.get());
    ossl::BioPtr cert_bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(cert_bio.get(), cert.get());
    out.cert_pem = bio_text(cert_bio.get());
    ossl::BioPtr key_bio(BIO_new(BIO_s_mem()));
    // No cipher and no password are passed, so the key is written unencrypted.
    PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = bio_text(key_bio.get());
    ossl::BioPtr trad_bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey_traditional(trad_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr);
    out.key_pem_traditional = bio_text(trad_bio.get());
    ossl::Pkcs8Ptr info(EVP_PKEY2PKCS8(key.get()));
    int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    out.pkcs8.resize(static_cast<std::size_t>(len));
    unsigned char* p = out.pkcs8.data();
    i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
    // Ownership moves from the handles to the shared pointers, with the matching OpenSSL free
    // functions as deleters. cert and key are empty afterwards, so this has to follow the last use
    // of either.
    out.cert.reset(cert.release(), X509_free);
    out.key.reset(key.release(), EVP_PKEY_free);
    return out;
}

// A server context for the configuration, made the way a listener makes one, so that the
// handshake below exercises suites, groups, versions, client authentication and tickets.
struct TestServer {
    // Keeps alive the object whose raw address the certificate callback receives.
    std::shared_ptr<const CertificateResolver> resolver;
    // The ALPN callback holds this string's address, so the contents must stay put while ctx is in
    // use.
    std::string alpn_wire;
    ossl::SslCtxPtr ctx;  // last: freed before what its callbacks use
    SSL_CTX* get() const { return ctx.get(); }
};

// Returns the server on the heap because the ALPN callback is given the address of its alpn_wire
// member; a TestServer moved by value would leave that pointer behind. The configuration itself is
// only read here, and its resolver is shared.
inline std::unique_ptr<TestServer> server_context(const TlsServerConfig& config) {
    auto server = std::make_unique<TestServer>();
    server->resolver = config.resolver;
    server->ctx.reset(SSL_CTX_new(TLS_server_method()));
    auto& ctx = server->ctx;
    auto version = [](TlsVersion v) {
        return v == TlsVersion::Tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    };
    SSL_CTX_set_min_proto_version(ctx.get(), version(config.min_version));
    SSL_CTX_set_max_proto_version(ctx.get(), version(config.max_version));
    std::string tls13, tls12, groups;
    for (const auto& c : config.cipher_suites) {
        // OpenSSL takes TLS 1.3 suites and older ones through separate calls, so the list is split
        // by prefix: TLS_AES_128_GCM_SHA256 goes to tls13, ECDHE-RSA-AES128-GCM-SHA256 to tls12.
        // Order within each half is kept.
        std::string& list = c.rfind("TLS_", 0) == 0 ? tls13 : tls12;
        list += (list.empty() ? "" : ":") + c;
    }
    for (const auto& g : config.groups)
        groups += (groups.empty() ? "" : ":") + g;
    SSL_CTX_set_ciphersuites(ctx.get(), tls13.c_str());
    // An empty TLS 1.2 list is refused by OpenSSL; a suite nobody offers stands in for none.
    SSL_CTX_set_cipher_list(ctx.get(), tls12.empty() ? "NULL-SHA256" : tls12.c_str());
    if (!groups.empty())
        SSL_CTX_set1_groups_list(ctx.get(), groups.c_str());
    // A session resumes only under the session id context it was made with, and OpenSSL requires
    // one to be set when client certificates are verified. The same value in each server made here
    // lets a session from one be offered to another.
    SSL_CTX_set_session_id_context(ctx.get(), reinterpret_cast<const unsigned char*>("t"), 1);
    // Runs during the handshake, once the client hello has been read. Returning 0 fails the
    // handshake, which is how a missing key, an empty chain or undecodable bytes show up in a
    // test.
    SSL_CTX_set_cert_cb(
        ctx.get(),
        [](SSL* ssl, void* arg) -> int {
            auto* resolver = static_cast<const CertificateResolver*>(arg);
            // Only the server name is filled in; hello.alpn stays empty, so a resolver that
            // chooses by ALPN sees no protocols here. The name is a view of memory owned by the
            // SSL, valid for this call.
            ClientHello hello;
            const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            if (sni)
                hello.server_name = sni;
            auto key = resolver->resolve(hello);
            if (!key || key->chain.empty())
                return 0;
            ossl::X509Ptr leaf =
                ossl::decode_certificate(key->chain[0].data(), key->chain[0].size());
            const unsigned char* p = key->private_key.data();
            // Detects the key's encoding by itself and advances p, which is why p is a separate
            // pointer into the stored bytes.
            ossl::PkeyPtr pkey(
                d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key->private_key.size())));
            if (!leaf || !pkey)
                return 0;
            // Installs the leaf and key together, with no further chain certificates; the final 1
            // allows replacing a pair that is already set. The SSL takes its own references, so
            // both local handles may be released on return.
            return SSL_use_cert_and_key(ssl, leaf.get(), pkey.get(), nullptr, 1);
        },
        const_cast<CertificateResolver*>(server->resolver.get()));
    if (!config.alpn_protocols.empty()) {
        std::string* wire = &server->alpn_wire;
        for (const auto& p : config.alpn_protocols) {
            // Wire format puts a length byte before each name: h2 and http/1.1 become 2, "h2", 8,
            // "http/1.1". One byte holds the length, so a name must be 1 to 255 bytes long.
            wire->push_back(static_cast<char>(p.size()));
            *wire += p;
        }
        SSL_CTX_set_alpn_select_cb(
            ctx.get(),
            [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) -> int {
                // Despite its name this is the wire-format protocol list, not the TestServer.
                auto* server = static_cast<std::string*>(arg);
                unsigned char* selected = nullptr;
                // The first list given has priority, so the server's order wins: server h2,
                // http/1.1 against client http/1.1, h2 selects h2.
                if (SSL_select_next_proto(&selected, outlen,
                                          reinterpret_cast<const unsigned char*>(server->data()),
                                          static_cast<unsigned>(server->size()), in,
                                          inlen) != OPENSSL_NPN_NEGOTIATED) {
                    // With no protocol in common the handshake goes on without ALPN instead of
                    // failing.
                    return SSL_TLSEXT_ERR_NOACK;
                }
                *out = selected;
                return SSL_TLSEXT_ERR_OK;
            },
            wire);
    }
    if (config.client_auth) {
        // Trust anchors go to two places: the store, against which the client's chain is verified,
        // and the list of names sent to the client with the certificate request.
        X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        for (const auto& der : config.client_auth->trust_anchors) {
            ossl::X509Ptr ca = ossl::decode_certificate(der.data(), der.size());
            X509_STORE_add_cert(store, ca.get());
            // The name is duplicated because ca is released at the end of each round, while the
            // list lives on.
            sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.get())));
        }
        // Takes ownership of names, so the list must not be freed here.
        SSL_CTX_set_client_CA_list(ctx.get(), names);
        SSL_CTX_set_verify(
            ctx.get(),
            SSL_VERIFY_PEER | (config.client_auth->required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
            nullptr);
    }
    if (config.session_ticketer) {
        install_session_ticketer(ctx.get(), config.session_ticketer);
    } else {
        // Turns off stateless tickets. Under TLS 1.3 OpenSSL may still send tickets that refer to
        // a session held on the server.
        SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    }
    return server;
}

// Settings for one client. The two pointers are borrowed and must stay valid through the call to
// handshake; without a server_name the client sends no SNI.
struct ClientOptions {
    std::optional<std::string> server_name;
    std::vector<std::string> alpn;
    int min_version = TLS1_2_VERSION;
    int max_version = TLS1_3_VERSION;
    std::string tls12_ciphers;  // empty: OpenSSL's default
    std::string groups;         // empty: OpenSSL's default
    const TestCert* client_cert = nullptr;
    // Usually the session of an earlier HandshakeResult; the client takes its own reference.
    SSL_SESSION* resume = nullptr;
};

// When ok is false the other fields keep their defaults, since they are filled only after the
// whole exchange has succeeded. Check ok before reading them.
struct HandshakeResult {
    bool ok = false;
    bool resumed = false;
    std::string version;
    std::string cipher;
    std::string alpn;
    DerBytes server_certificate;
    std::shared_ptr<SSL_SESSION> session;  // the client's session after the exchange
    std::uint32_t lifetime_hint = 0;
};

// Runs a full exchange in memory: handshake, one byte from the server (which also carries the
// TLS 1.3 session tickets), read by the client.
inline HandshakeResult handshake(SSL_CTX* server_ctx, const ClientOptions& options) {
    HandshakeResult result;
    ossl::SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(client_ctx.get(), options.min_version);
    SSL_CTX_set_max_proto_version(client_ctx.get(), options.max_version);
    if (!options.tls12_ciphers.empty())
        SSL_CTX_set_cipher_list(client_ctx.get(), options.tls12_ciphers.c_str());
    if (!options.groups.empty())
        SSL_CTX_set1_groups_list(client_ctx.get(), options.groups.c_str());
    // Sessions are kept by the caller: a client cache would spoil them when it is freed.
    SSL_CTX_set_session_cache_mode(client_ctx.get(), SSL_SESS_CACHE_OFF);
    ossl::SslPtr client(SSL_new(client_ctx.get()));
    ossl::SslPtr server(SSL_new(server_ctx));
    BIO *client_bio = nullptr, *server_bio = nullptr;
    // Joins the two ends so that what one side writes the other can read; size 0 selects OpenSSL's
    // default buffer size.
    BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
    // With the same BIO for reading and writing, SSL_set_bio takes over a single reference, so
    // freeing the SSL frees its end of the pair.
    SSL_set_bio(client.get(), client_bio, client_bio);
    SSL_set_bio(server.get(), server_bio, server_bio);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    if (options.server_name)
        SSL_set_tlsext_host_name(client.get(), options.server_name->c_str());
    if (!options.alpn.empty()) {
        std::string wire;
        for (const auto& p : options.alpn) {
            wire.push_back(static_cast<char>(p.size()));
            wire += p;
        }
        SSL_set_alpn_protos(client.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    }
    if (options.client_cert) {
        SSL_use_certificate(client.get(), options.client_cert->cert.get());
        SSL_use_PrivateKey(client.get(), options.client_cert->key.get());
    }
    if (options.resume)
        SSL_set_session(client.get(), options.resume);

    bool client_done = false, server_done = false;
    // Both sides share one thread and take turns, client first so that the server finds a hello to
    // read. WANT_READ means it is the other side's turn; any other error ends the loop. A plain
    // TLS 1.3 handshake takes two rounds: hello and server flight, then the two Finished messages.
    // The cap of 50 stops a stalled pair from looping forever.
    for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
        if (!client_done) {
            int r = SSL_do_handshake(client.get());
            if (r == 1)
                client_done = true;
            else if (SSL_get_error(client.get(), r) != SSL_ERROR_WANT_READ)
                break;
        }
        if (!server_done) {
            int r = SSL_do_handshake(server.get());
            if (r == 1)
                server_done = true;
            else if (SSL_get_error(server.get(), r) != SSL_ERROR_WANT_READ)
                break;
        }
    }
    // The error queue belongs to the thread and SSL_get_error consults it, so leftovers from a
    // refused handshake could make a later one look failed.
    ERR_clear_error();
    if (!(client_done && server_done))
        return result;
    // TLS 1.3 clients learn of a refused certificate only when they read.
    char byte = 'x';
    if (SSL_write(server.get(), &byte, 1) != 1)
        return result;
    char got = 0;
    // Reading the byte also makes the client process tickets sent ahead of it, so the session must
    // be fetched after this point to be resumable under TLS 1.3.
    if (SSL_read(client.get(), &got, 1) != 1 || got != 'x') {
        ERR_clear_error();
        return result;
    }
    // A connection freed without a clean close spoils its session for resumption.
    SSL_set_shutdown(client.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_set_shutdown(server.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    result.ok = true;
    result.resumed = SSL_session_reused(client.get()) == 1;
    result.version = SSL_get_version(client.get());
    result.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(client.get()));
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(client.get(), &alpn, &alpn_len);
    result.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    // This pointer is borrowed from the connection, so the certificate is copied out as DER before
    // the client is freed.
    if (X509* peer = SSL_get0_peer_certificate(client.get()))
        result.server_certificate = to_der(peer);
    // Unlike the certificate, the session comes with a reference of its own, which the shared
    // pointer releases; it therefore outlives the client and its context.
    if (SSL_SESSION* s = SSL_get1_session(client.get())) {
        result.session.reset(s, SSL_SESSION_free);
        result.lifetime_hint = static_cast<std::uint32_t>(SSL_SESSION_get_ticket_lifetime_hint(s));
    }
    return result;
}

}  // namespace tarvex::tls::testing
