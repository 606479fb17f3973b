#pragma once
// What certificate providers hand the HTTP listeners, free of any TLS library: a server
// configuration whose resolver picks a `CertifiedKey` for each client hello, and the
// per-host `TlsAcceptor` around it. The listeners convert a configuration once into the TLS
// library they run (OpenSSL for TCP, GnuTLS for QUIC) and keep the result with it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::tls {

class SessionTicketer;  // types/tls/session_tickets.hpp

using DerBytes = std::vector<std::uint8_t>;

// A certificate chain with its private key, leaf first, and the OCSP response to staple.
struct CertifiedKey {
    std::vector<DerBytes> chain;
    DerBytes private_key;  // PKCS#8 DER
    std::optional<DerBytes> ocsp_response;
};
using SharedCertifiedKey = std::shared_ptr<const CertifiedKey>;

// The parts of a client hello that certificate choice looks at.
struct ClientHello {
    std::optional<std::string_view> server_name;
    std::vector<std::string_view> alpn;  // in the client's order
};

// Chooses the certificate for one handshake; called on any serving thread at once.
class CertificateResolver {
  public:
    virtual ~CertificateResolver() = default;
    // None makes the handshake fail.
    virtual SharedCertifiedKey resolve(const ClientHello& hello) const = 0;
};

// Always answers with the same key.
class FixedCertificateResolver final : public CertificateResolver {
  public:
    explicit FixedCertificateResolver(SharedCertifiedKey key) : key_(std::move(key)) {}
    SharedCertifiedKey resolve(const ClientHello&) const override { return key_; }

  private:
    SharedCertifiedKey key_;
};

enum class TlsVersion : std::uint8_t { Tls12, Tls13 };

struct ClientAuthentication {
    std::vector<DerBytes> trust_anchors;  // CA certificates the client's chain must lead to
    bool required = true;                 // false: ask, but also serve clients without one
};

// Immutable once built; shared by every connection of the host.
struct TlsServerConfig {
    std::shared_ptr<const CertificateResolver> resolver;
    std::vector<std::string> alpn_protocols;  // the server's preference order
    TlsVersion min_version = TlsVersion::Tls12;
    TlsVersion max_version = TlsVersion::Tls13;
    // Cipher suites and key-exchange groups by their standard names; empty: the library's.
    std::vector<std::string> cipher_suites;
    std::vector<std::string> groups;
    std::optional<ClientAuthentication> client_auth;
    // Makes and opens session tickets; none: no tickets.
    std::shared_ptr<const SessionTicketer> session_ticketer;
    // The same suites, groups and versions as a GnuTLS priority string, for QUIC.
    std::string quic_priority;

    // The TLS library's form of this configuration, made on first use by the listener that
    // needs it and kept for the configuration's life.
    struct NativeCache {
        std::once_flag once;
        std::shared_ptr<void> value;
        std::string error;
    };
    mutable std::shared_ptr<NativeCache> native = std::make_shared<NativeCache>();
};
using SharedTlsServerConfig = std::shared_ptr<const TlsServerConfig>;

// What a connection does once its handshake is done.
enum class AcceptOutcome : std::uint8_t {
    Serve,    // speak HTTP on it
    Nothing,  // the handshake was all (for example a certificate challenge): close quietly
};

// The per-host TLS endpoint a provider leaves for the listeners.
class TlsAcceptor {
  public:
    virtual ~TlsAcceptor() = default;
    virtual SharedTlsServerConfig server_config() const = 0;
    // The configuration for one handshake, chosen from its client hello: a provider may answer
    // some hellos with a configuration of their own (a certificate challenge). None refuses
    // the handshake, with `refusal` saying why.
    virtual SharedTlsServerConfig server_config_for(const ClientHello& hello,
                                                    std::string& refusal) const {
        (void)hello;
        (void)refusal;
        return server_config();
    }
    // After a completed handshake, with the protocol ALPN selected (empty for none).
    virtual AcceptOutcome after_handshake(std::string_view alpn) const {
        (void)alpn;
        return AcceptOutcome::Serve;
    }
    // A likely cause of handshake failures, when the provider knows one.
    virtual std::optional<std::string> failure_hint() const { return std::nullopt; }
};
using SharedTlsAcceptor = std::shared_ptr<const TlsAcceptor>;

// The acceptor of providers that only hold a configuration.
class StaticTlsAcceptor final : public TlsAcceptor {
  public:
    explicit StaticTlsAcceptor(SharedTlsServerConfig config) : config_(std::move(config)) {}
    SharedTlsServerConfig server_config() const override { return config_; }

  private:
    SharedTlsServerConfig config_;
};

}  // namespace tarvex::tls
