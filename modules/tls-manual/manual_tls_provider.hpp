#pragma once

// The `manual` certificate provider: a certificate chain and a private key from PEM files.

#include <string_view>

#include "types/tls/emitter_slot.hpp"
#include "types/tls/tls_provider.hpp"

namespace tarvex::tls_manual {

// The module's emitter for its certificate metric, filled by the first generation.
tls::EmitterSlot& manual_tls_emitter();

class ManualTlsProvider final : public tls::TlsProvider {
  public:
    std::string_view name() const override { return "manual"; }
    Result<void> build(tls::TlsProviderContext& context) override;
};

}  // namespace tarvex::tls_manual
