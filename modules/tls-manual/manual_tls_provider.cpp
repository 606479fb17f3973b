#include "modules/tls-manual/manual_tls_provider.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "modules/ocsp-stapler/ocsp_service.hpp"
#include "modules/tls-manual/manual_tls_files.hpp"
#include "types/tls/certificates.hpp"
#include "types/tls/pem.hpp"
#include "types/tls/private_files.hpp"
#include "types/tls/session_tickets.hpp"
#include "types/tls/tls_metrics.hpp"
#include "types/tls/tls_server_config.hpp"
#include "types/tls/tls_settings.hpp"

namespace tarvex::tls_manual {

namespace {

constexpr std::string_view kCertificateError = "Error while loading TLS certificate: ";
constexpr std::string_view kKeyError = "Error while loading TLS private key: ";

Result<std::vector<tls::DerBytes>> read_chain(const std::string& path) {
    auto chain = read_certificate_chain(path);
    if (!chain) {
        return make_error(std::string(kCertificateError) + chain.error().message());
    }
    if (auto decoded = tls::check_certificate_chain(*chain); !decoded) {
        return make_error(std::string(kCertificateError) + decoded.error().message());
    }
    return chain;
}

Result<tls::PemSection> read_key_section(const std::string& path) {
    auto section = read_private_key_section(path);
    if (!section) {
        return make_error(std::string(kKeyError) + section.error().message());
    }
    return section;
}

}  // namespace

tls::EmitterSlot& manual_tls_emitter() {
    static tls::EmitterSlot slot;
    return slot;
}

Result<void> ManualTlsProvider::build(tls::TlsProviderContext& context) {
    const core::ServerConfigurationBlock& block = context.tls_block();
    const tls::TlsSettings settings = tls::parse_tls_settings(block);
    auto base = tls::build_server_config(settings);
    if (!base) {
        return tl::unexpected(base.error());
    }
    auto ticketer = tls::build_session_ticketer(block);
    if (!settings.cert) {
        return make_error("'cert' TLS parameter missing or invalid");
    }
    auto chain = read_chain(*settings.cert);
    if (!chain) {
        return tl::unexpected(chain.error());
    }
    if (!settings.key) {
        return make_error("'key' TLS parameter missing or invalid");
    }
    auto key_section = read_key_section(*settings.key);
    if (!key_section) {
        return tl::unexpected(key_section.error());
    }
    const std::string label = tls::host_label(context.host_name, context.host_address);
    if (auto emitter = manual_tls_emitter().get(); emitter && !chain->empty()) {
        tls::record_certificate_not_after(emitter, "manual", label, chain->front());
    }
    auto signing_key = tls::signing_key_from_section(*key_section);
    if (!signing_key) {
        return tl::unexpected(signing_key.error());
    }
    if (chain->empty() || !tls::private_key_matches_certificate(*signing_key, chain->front())) {
        return make_error(
            fmt::format("Certificate and private key do not match for \"{}\"", label));
    }
    // The operator's files are served as they are, but a certificate out of its validity makes
    // every client refuse the host: say so once per build rather than only in clients' errors.
    if (auto validity = tls::certificate_validity(chain->front())) {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        if (validity->not_after < now || validity->not_before > now) {
            core::log_message(
                core::LogLevel::Warn,
                fmt::format("The TLS certificate \"{}\" for \"{}\" is {} (valid from {} to {} "
                            "UTC); it is served as configured",
                            *settings.cert, label,
                            validity->not_after < now ? "expired" : "not valid yet",
                            tls::validity_time_text(validity->not_before),
                            tls::validity_time_text(validity->not_after)));
        }
    }
    std::shared_ptr<const tls::CertificateResolver> resolver;
    if (settings.ocsp) {
        ocsp_stapler::ocsp_register_certificate(ocsp_stapler::ocsp_service_handle(), *chain, label);
    }
    auto key = std::make_shared<const tls::CertifiedKey>(
        tls::CertifiedKey{std::move(*chain), std::move(*signing_key), std::nullopt});
    resolver = ocsp_stapler::wrap_for_stapling(
        std::make_shared<tls::FixedCertificateResolver>(std::move(key)), settings.ocsp);
    auto config = std::make_shared<const tls::TlsServerConfig>(
        tls::finish_server_config(*base, std::move(resolver), context.alpn, std::move(ticketer)));
    context.acceptor = std::make_shared<tls::StaticTlsAcceptor>(std::move(config));
    return {};
}

}  // namespace tarvex::tls_manual
