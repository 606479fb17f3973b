/*
 * Turns a host's `tls` block into an acceptor and leaves the issuing work to others. The build
 * queues either one configuration, whose slot the acceptor's resolver reads, or, with `on_demand`
 * on, a template whose names arrive through the generation's shared name map. Certificates
 * installed later therefore show up in running acceptors without a rebuild. During a handshake the
 * acceptor chooses between the host's configuration and a throwaway one for a TLS-ALPN-01
 * challenge, whose certificate comes from this process's answers or from the challenge folders.
 */
#include "modules/tls-acme/provider.hpp"

#include "modules/tls-acme/on_demand.hpp"
#include "modules/tls-acme/resolver.hpp"

#include "modules/tls-acme/cache.hpp"
#include "modules/tls-acme/dns01.hpp"
#include "modules/tls-acme/provision/challenge.hpp"
#include "modules/tls-acme/provision/tls_alpn.hpp"
#include "types/tls/certificates.hpp"
#include "types/tls/session_tickets.hpp"
#include "types/tls/tls_server_config.hpp"
#include "types/tls/tls_settings.hpp"

namespace tarvex::tls_acme {

void PendingConfigurations::add(std::shared_ptr<AcmeConfig> config) {
    std::lock_guard lock(mutex_);
    configs_.push_back(std::move(config));
}

// The swap happens under the lock, so a configuration added at the same moment lands in this batch
// or the next one, not in both.
std::vector<std::shared_ptr<AcmeConfig>> PendingConfigurations::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(configs_, {});
}

PendingConfigurations& pending_configurations() {
    static PendingConfigurations pending;
    return pending;
}

Result<std::string> acme_identifier(const tls::TlsProviderContext& context) {
    if (context.host_name) {
        return *context.host_name;
    }
    if (context.host_address) {
        const auto& address = *context.host_address;
        // The mapped form ::ffff:a.b.c.d is written as a.b.c.d, so both spellings of one address
        // give the same identifier.
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
                .to_string();
        }
        return address.to_string();
    }
    return tl::unexpected(Error("ACME TLS provider requires a domain name or IP address"));
}

// Answers held in memory win over the challenge folders; null means that neither has a usable
// certificate for the name.
tls::SharedCertifiedKey find_tls_alpn01_certificate(std::string_view server_name) {
    std::string identifier(server_name);
    // A validation of an IP address names it in reverse-lookup form, while answers and files are
    // looked up by the plain address.
    if (auto address = address_of_reverse_name(server_name)) {
        identifier = *address;
    }
    if (auto key = tls_alpn01_answers().find(identifier)) {
        return key;
    }
    const std::uint64_t now = unix_now_seconds();
    for (const auto& folder : *challenge_folders()) {
        // A small file, read only for the rare hello that asks for a challenge.
        auto bytes = cache_read_file(folder, tls_alpn01_challenge_key(identifier));
        if (!bytes) {
            continue;
        }
        // A record that is unreadable, incomplete or expired is deleted, so later hellos need not
        // parse it again. With `now` at 1000, an expiry of 1000 is already too late and 1001 still
        // counts.
        auto record = read_tls_alpn01_challenge_file(*bytes);
        if (!record || record->expires_at_unix <= now || record->certificate_chain_pem.empty() ||
            record->private_key_pem.empty()) {
            cache_remove_file(folder, tls_alpn01_challenge_key(identifier));
            continue;
        }
        auto key =
            tls::certified_key_from_pem(record->certificate_chain_pem, record->private_key_pem);
        // PEM text that yields no key or no chain only skips this folder; its file stays.
        if (!key || key->chain.empty()) {
            continue;
        }
        return std::make_shared<const tls::CertifiedKey>(std::move(*key));
    }
    return nullptr;
}

tls::SharedTlsServerConfig AcmeAcceptor::server_config_for(const tls::ClientHello& hello,
                                                           std::string& refusal) const {
    // Only a hello offering the challenge protocol and nothing else is a validation; one that
    // lists it beside others gets the host's normal configuration.
    if (!tls_alpn01_ || hello.alpn.size() != 1 || hello.alpn.front() != kAcmeTlsAlpn) {
        return config_;
    }
    tls::SharedCertifiedKey key;
    if (hello.server_name) {
        key = find_tls_alpn01_certificate(*hello.server_name);
    }
    // This also covers a hello without a server name. The host's own certificate would not satisfy
    // the validator, so the handshake is refused.
    if (!key) {
        refusal = "TLS-ALPN-01 challenge requested for unknown domain";
        return nullptr;
    }
    // The host's own settings, tickets and stapling do not apply to this handshake.
    auto challenge = std::make_shared<tls::TlsServerConfig>();
    challenge->resolver = std::make_shared<tls::FixedCertificateResolver>(std::move(key));
    // As the sole protocol on offer it is the one negotiated, which is how after_handshake
    // recognises the connection.
    challenge->alpn_protocols = {std::string(kAcmeTlsAlpn)};
    return challenge;
}

// The validation is complete once the handshake is, so such a connection carries no requests to
// serve.
tls::AcceptOutcome AcmeAcceptor::after_handshake(std::string_view alpn) const {
    return alpn == kAcmeTlsAlpn ? tls::AcceptOutcome::Nothing : tls::AcceptOutcome::Serve;
}

// A stored failure stays quiet while the slot can serve, for instance when a renewal failed but a
// certificate is still there.
std::optional<std::string> AcmeAcceptor::failure_hint() const {
    if (slot_->serving()) {
        return std::nullopt;
    }
    return hint_->get();
}

// Every step that can return an error comes before the configuration or template is queued, so a
// failed build leaves nothing for the background work.
Result<void> AcmeTlsProvider::build(tls::TlsProviderContext& context) {
    auto identifier = acme_identifier(context);
    if (!identifier) {
        return tl::unexpected(identifier.error());
    }
    const core::ServerConfigurationBlock& block = context.tls_block();
    auto read = read_acme_config(block, std::move(*identifier));
    if (!read) {
        return tl::unexpected(Error("Failed to parse ACME config: " + read.error().message()));
    }
    read->port = context.port;
    auto dns_client = build_acme_dns_client(block);
    if (!dns_client) {
        return tl::unexpected(dns_client.error());
    }
    // An empty client is not an error: `dns01` then stays unset.
    if (*dns_client) {
        read->dns01 = make_dns01_answerer(**dns_client);
    }
    const tls::TlsSettings settings = tls::parse_tls_settings(block);
    auto base = tls::build_server_config(settings);
    if (!base) {
        return tl::unexpected(base.error());
    }
    if (switch_value(block, "on_demand")) {
        // A template: the names come from handshakes, each issued on its own.
        std::string pattern = read->domain_names.front();
        // The pattern is copied out in its own statement because this call moves `*read` away.
        auto on_demand_template = std::make_shared<const AcmeOnDemandConfig>(
            read_on_demand_config(block, std::move(*read), std::move(pattern), context.port));
        auto [names, channel] = pending_on_demand().join();
        auto resolver = std::make_shared<OnDemandResolver>(names, channel, context.port);
        auto server = std::make_shared<const tls::TlsServerConfig>(tls::finish_server_config(
            *base, std::move(resolver), context.alpn, tls::build_session_ticketer(block)));
        pending_on_demand().add(on_demand_template);
        // No slot of its own: the block's failure hint explains every name it cannot serve.
        context.acceptor = std::make_shared<AcmeAcceptor>(
            std::move(server), std::make_shared<CertificateSlot>(),
            on_demand_template->settings.failure_hint,
            on_demand_template->settings.challenge == "tls-alpn-01");
        return {};
    }
    // Resolver, acceptor and queued configuration share one slot and one hint, which is how the
    // background work reaches the handshakes.
    auto config = std::make_shared<AcmeConfig>(std::move(*read));
    auto resolver = std::make_shared<AcmeResolver>(config->slot);
    auto server = std::make_shared<const tls::TlsServerConfig>(tls::finish_server_config(
        *base, std::move(resolver), context.alpn, tls::build_session_ticketer(block)));
    pending_configurations().add(config);
    context.acceptor = std::make_shared<AcmeAcceptor>(
        std::move(server), config->slot, config->failure_hint, config->challenge == "tls-alpn-01");
    return {};
}

}  // namespace tarvex::tls_acme
