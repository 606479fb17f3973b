#include "modules/tls-acme/provider.hpp"

#include "modules/tls-acme/on_demand.hpp"
#include "modules/tls-acme/resolver.hpp"
#include "types/tls/session_tickets.hpp"
#include "types/tls/tls_server_config.hpp"
#include "types/tls/tls_settings.hpp"

namespace tarvex::tls_acme {

void PendingConfigurations::add(std::shared_ptr<AcmeConfig> config) {
    std::lock_guard lock(mutex_);
    configs_.push_back(std::move(config));
}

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
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
                .to_string();
        }
        return address.to_string();
    }
    return tl::unexpected(Error("ACME TLS provider requires a domain name or IP address"));
}

std::optional<std::string> AcmeAcceptor::failure_hint() const {
    if (slot_->get()) {
        return std::nullopt;
    }
    return hint_->get();
}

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
    const tls::TlsSettings settings = tls::parse_tls_settings(block);
    auto base = tls::build_server_config(settings);
    if (!base) {
        return tl::unexpected(base.error());
    }
    if (switch_value(block, "on_demand")) {
        // A template: the names come from handshakes, each issued on its own.
        std::string pattern = read->domain_names.front();
        auto on_demand_template = std::make_shared<const AcmeOnDemandConfig>(
            read_on_demand_config(block, std::move(*read), std::move(pattern), context.port));
        auto [names, channel] = pending_on_demand().join();
        auto resolver = std::make_shared<OnDemandResolver>(names, channel, context.port);
        auto server = std::make_shared<const tls::TlsServerConfig>(tls::finish_server_config(
            *base, std::move(resolver), context.alpn, tls::build_session_ticketer(block)));
        pending_on_demand().add(on_demand_template);
        context.acceptor = std::make_shared<OnDemandAcceptor>(
            std::move(server), on_demand_template->settings.failure_hint);
        return {};
    }
    auto config = std::make_shared<AcmeConfig>(std::move(*read));
    auto resolver = std::make_shared<AcmeResolver>(config->slot);
    auto server = std::make_shared<const tls::TlsServerConfig>(tls::finish_server_config(
        *base, std::move(resolver), context.alpn, tls::build_session_ticketer(block)));
    pending_configurations().add(config);
    context.acceptor =
        std::make_shared<AcmeAcceptor>(std::move(server), config->slot, config->failure_hint);
    return {};
}

}  // namespace tarvex::tls_acme
