#pragma once

// The `local` certificate provider: certificates issued on the spot by the local authority,
// for loopback development.

#include <filesystem>
#include <string_view>

#include "types/tls/emitter_slot.hpp"
#include "types/tls/tls_provider.hpp"

namespace tarvex::tls_local {

// The module's emitter for its certificate metric, filled by the first generation.
tls::EmitterSlot& local_tls_emitter();

class LocalTlsProvider final : public tls::TlsProvider {
  public:
    // Creates the authority's folder (mode 0700) when it does not exist; failures show later,
    // when the certificates cannot be saved.
    explicit LocalTlsProvider(std::filesystem::path ca_directory);

    std::string_view name() const override { return "local"; }
    Result<void> build(tls::TlsProviderContext& context) override;
    const std::filesystem::path& ca_directory() const { return ca_directory_; }

  private:
    std::filesystem::path ca_directory_;
};

}  // namespace tarvex::tls_local
