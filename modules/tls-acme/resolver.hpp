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
    tls::SharedCertifiedKey resolve(const tls::ClientHello&) const override { return slot_->get(); }

  private:
    std::shared_ptr<CertificateSlot> slot_;
};

class AcmeAcceptor final : public tls::TlsAcceptor {
  public:
    AcmeAcceptor(tls::SharedTlsServerConfig config, std::shared_ptr<CertificateSlot> slot,
                 std::shared_ptr<FailureHint> hint)
        : config_(std::move(config)), slot_(std::move(slot)), hint_(std::move(hint)) {}
    tls::SharedTlsServerConfig server_config() const override { return config_; }
    std::optional<std::string> failure_hint() const override;

  private:
    tls::SharedTlsServerConfig config_;
    std::shared_ptr<CertificateSlot> slot_;
    std::shared_ptr<FailureHint> hint_;
};

}  // namespace tarvex::tls_acme
