#include "modules/tls-local/local_tls_provider.hpp"

#include <sys/stat.h>

#include "modules/ocsp-stapler/ocsp_service.hpp"
#include "modules/tls-local/local_certificate_authority.hpp"
#include "modules/tls-local/local_leaf_renewal.hpp"
#include "types/tls/private_files.hpp"
#include "types/tls/session_tickets.hpp"
#include "types/tls/tls_server_config.hpp"
#include "types/tls/tls_settings.hpp"

namespace tarvex::tls_local {

tls::EmitterSlot& local_tls_emitter() {
    static tls::EmitterSlot slot;
    return slot;
}

LocalTlsProvider::LocalTlsProvider(std::filesystem::path ca_directory)
    : ca_directory_(std::move(ca_directory)) {
    struct stat st {};
    if (::stat(ca_directory_.c_str(), &st) != 0) {
        (void)tls::create_private_directories(ca_directory_);
    }
}

Result<void> LocalTlsProvider::build(tls::TlsProviderContext& context) {
    const core::ServerConfigurationBlock& block = context.tls_block();
    const tls::TlsSettings settings = tls::parse_tls_settings(block);
    auto key = local_certificate_for_host(ca_directory_, context.host_name, context.host_address,
                                          local_tls_emitter().get());
    if (!key) {
        return tl::unexpected(key.error());
    }
    auto base = tls::build_server_config(settings);
    if (!base) {
        return tl::unexpected(base.error());
    }
    auto ticketer = tls::build_session_ticketer(block);
    // One certificate answers every server name the client may ask for; the generation's
    // renewal task replaces it when it falls due.
    auto slot = std::make_shared<LocalLeafSlot>();
    slot->directory = ca_directory_;
    slot->host_name = context.host_name;
    slot->host_address = context.host_address;
    slot->install(std::make_shared<const tls::CertifiedKey>(std::move(*key)));
    auto resolver =
        ocsp_stapler::wrap_for_stapling(std::make_shared<LocalLeafResolver>(slot), settings.ocsp);
    auto config = std::make_shared<const tls::TlsServerConfig>(
        tls::finish_server_config(*base, std::move(resolver), context.alpn, std::move(ticketer)));
    context.acceptor = std::make_shared<tls::StaticTlsAcceptor>(std::move(config));
    local_leaf_queue().push(slot);
    return {};
}

}  // namespace tarvex::tls_local
