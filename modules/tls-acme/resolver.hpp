#pragma once

// The certificate resolver and acceptor of an ACME host: whatever the background work
// installed last, and, while there is none, the reason handshakes fail.

#include <memory>

#include "modules/tls-acme/config.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::tls_acme {

class AcmeResolver final : public tls::CertificateResolver {
  public:
    explicit AcmeResolver(std::shared_ptr<CertificateSlot> slot) : slot_(std::move(slot)) {}
    tls::SharedCertifiedKey resolve(const tls::ClientHello&) const override {
        return slot_->serving();
    }

  private:
    std::shared_ptr<CertificateSlot> slot_;
};

// Serves the host's own configuration, except to a client hello that offers exactly
// "acme-tls/1" on a host that answers TLS-ALPN-01: that one gets the challenge certificate of
// its server name and nothing else, and the connection closes after the handshake.
class AcmeAcceptor final : public tls::TlsAcceptor {
  public:
    AcmeAcceptor(tls::SharedTlsServerConfig config, std::shared_ptr<CertificateSlot> slot,
                 std::shared_ptr<FailureHint> hint, bool tls_alpn01)
        : config_(std::move(config)),
          slot_(std::move(slot)),
          hint_(std::move(hint)),
          tls_alpn01_(tls_alpn01) {}
    tls::SharedTlsServerConfig server_config() const override { return config_; }
    tls::SharedTlsServerConfig server_config_for(const tls::ClientHello& hello,
                                                 std::string& refusal) const override;
    tls::AcceptOutcome after_handshake(std::string_view alpn) const override;
    std::optional<std::string> failure_hint() const override;

  private:
    tls::SharedTlsServerConfig config_;
    std::shared_ptr<CertificateSlot> slot_;
    std::shared_ptr<FailureHint> hint_;
    bool tls_alpn01_ = false;
};

// The challenge certificate for a TLS-ALPN-01 server name (a reverse name for an address):
// the one in flight in this process, else a live record in a cache folder. Expired or broken
// records met on the way are deleted.
tls::SharedCertifiedKey find_tls_alpn01_certificate(std::string_view server_name);

}  // namespace tarvex::tls_acme
