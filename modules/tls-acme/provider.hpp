#pragma once

// The `acme` certificate provider: reads the host's configuration, hands it to the
// generation's background work and leaves an acceptor that serves whatever that work
// installs. The build itself never contacts the authority.

#include <memory>
#include <mutex>
#include <vector>

#include "modules/tls-acme/config.hpp"
#include "types/tls/tls_provider.hpp"

namespace tarvex::tls_acme {

// The configurations built since the module last started; its next start takes them.
class PendingConfigurations {
  public:
    void add(std::shared_ptr<AcmeConfig> config);
    std::vector<std::shared_ptr<AcmeConfig>> take();

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<AcmeConfig>> configs_;
};
PendingConfigurations& pending_configurations();

// The host name, else the address text (an IPv4-mapped IPv6 address as its IPv4 form).
Result<std::string> acme_identifier(const tls::TlsProviderContext& context);

class AcmeTlsProvider final : public tls::TlsProvider {
  public:
    std::string_view name() const override { return "acme"; }
    Result<void> build(tls::TlsProviderContext& context) override;
};

}  // namespace tarvex::tls_acme
