/*
 * Finds a DNS back-end by its registered name and has it build a client, and gives record types
 * and errors their text forms. build_dns_client joins the steps: the registry supplies a provider,
 * the provider fills the client slot of a context made for that call, and the slot is handed to
 * the caller. A kind must be registered in the same registries first, or the lookup yields null.
 */
#include "types/dns/dns_provider.hpp"

#include <fmt/format.h>

namespace tarvex::dns {

std::string_view to_string(DnsRecordType type) noexcept {
    switch (type) {
        case DnsRecordType::A:
            return "A";
        case DnsRecordType::AAAA:
            return "AAAA";
        case DnsRecordType::CNAME:
            return "CNAME";
        case DnsRecordType::TXT:
            return "TXT";
        case DnsRecordType::MX:
            return "MX";
        case DnsRecordType::NS:
            return "NS";
        case DnsRecordType::SRV:
            return "SRV";
        case DnsRecordType::CAA:
            return "CAA";
        case DnsRecordType::TLSA:
            return "TLSA";
        case DnsRecordType::HTTPS:
            return "HTTPS";
    }
    // Reached only by a value outside the enum.
    return "TXT";
}

std::string DnsProviderError::display() const {
    return "DNS provider error: " + message_;
}

std::string DnsProviderError::debug() const {
    return fmt::format("DnsProviderError(\"{}\")", message_);
}

void register_dns_provider(core::TypedRegistries& registries, std::string name,
                           DnsProviderRegistry::Factory factory) {
    core::register_provider<DnsProviderRegistry>(registries, std::move(name), std::move(factory));
}

std::shared_ptr<DnsProvider> find_dns_provider(const core::TypedRegistries& registries,
                                               std::string_view name) {
    auto registry = core::registry_get<DnsProviderRegistry>(registries);
    return registry ? registry->find_provider(name) : nullptr;
}

Result<std::optional<SharedDnsClient>> build_dns_client(
    const core::TypedRegistries& registries, std::string_view name,
    const core::ServerConfigurationBlock& block) {
    auto provider = find_dns_provider(registries, name);
    if (!provider) {
        return make_error("unknown DNS provider '{}'", name);
    }
    // The context refers to the caller's block and ends with this call.
    DnsProviderContext context{block, std::nullopt};
    if (auto built = provider->build(context); !built) {
        return tl::unexpected(built.error());
    }
    // A build that succeeds without storing a client gives an empty optional, not an error.
    return std::move(context.client);
}

}  // namespace tarvex::dns
