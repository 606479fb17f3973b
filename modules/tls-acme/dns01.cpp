/*
 * Answers DNS-01 challenges through the provider named in a `dns` block. build_acme_dns_client
 * turns that block into a client, using the registries stored earlier by set_acme_registries;
 * make_dns01_answerer wraps the client in two coroutines, publish and remove. Publish clears the
 * old TXT record, adds the new one and then waits on the authoritative name servers, so its caller
 * resumes only when the record is visible or the time is up. The stored registries are the one
 * piece of shared state: they must be set, and still be owned elsewhere, when a client is built.
 */
#include "modules/tls-acme/dns01.hpp"

#include <mutex>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modules/tls-acme/acme_log.hpp"
#include "modules/tls-acme/provision/jws.hpp"
#include "types/dns/dns_lookup.hpp"
#include "types/tls/tls_settings.hpp"

namespace tarvex::tls_acme {

namespace {

namespace asio = boost::asio;

// Held weakly: the registries belong to whoever drives the loaders.
std::mutex registries_mutex;
// Returns a reference to a plain weak_ptr, so callers hold registries_mutex for as long as they
// use it.
std::weak_ptr<core::TypedRegistries>& registries_slot() {
    static std::weak_ptr<core::TypedRegistries> registries;
    return registries;
}

// One budget for the whole wait: the name server search and all later checks draw on it. The log
// texts below spell out the 60 seconds, so they change with it.
constexpr auto kPropagationDeadline = std::chrono::seconds(60);
constexpr auto kPropagationPause = std::chrono::seconds(2);

// Takes a point in time rather than a length so that several waits can share one deadline. A time
// already past completes without delay.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits until the authoritative name servers serve the value, at most 60 seconds; never fails.
asio::awaitable<void> wait_for_dns_propagation(std::string name, std::string value) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = std::chrono::steady_clock::now() + kPropagationDeadline;
    auto find = dns::find_authoritative_nameservers(name);
    auto limit = sleep_until(deadline);
    // Index 0 means the search ended first, index 1 that the timer did. A search that throws does
    // not end the race; the timer then wins, so no exception leaves here.
    auto found = co_await (std::move(find) || std::move(limit));
    // The index is tested first because std::get<0> throws when the timer has won.
    if (found.index() != 0 || !std::get<0>(found)) {
        acme_log(core::LogLevel::Debug, "ACME DNS-01 propagation unchecked",
                 fmt::format("Couldn't resolve the authoritative nameservers for {}, waiting out "
                             "the 60-second DNS propagation delay",
                             name),
                 {{"tarvex.acme.dns_challenge_domain", std::string(name)}});
        // Without servers to ask, the rest of the budget is slept through: a search that fails
        // after 3 seconds leaves 57 to wait. If the timer won, the deadline has passed and this
        // returns at once.
        co_await sleep_until(deadline);
        co_return;
    }
    const std::vector<dns::Nameserver> servers = std::move(*std::get<0>(found));
    while (std::chrono::steady_clock::now() < deadline) {
        auto check = dns::check_txt_propagation(servers, name, value);
        auto check_limit = sleep_until(deadline);
        // Each check races the same deadline, so a slow name server cannot stretch the wait beyond
        // it.
        auto checked = co_await (std::move(check) || std::move(check_limit));
        if (checked.index() == 0 && std::get<0>(checked)) {
            acme_log(core::LogLevel::Debug, "ACME DNS-01 record propagated",
                     fmt::format("DNS-01 record for {} is served by all authoritative nameservers",
                                 name),
                     {{"tarvex.acme.dns_challenge_domain", std::string(name)}});
            co_return;
        }
        if (checked.index() != 0) {
            break;
        }
        // The cap stops the last pause at the deadline: a check that ends at second 59 is followed
        // by 1 second of sleep, not 2, and the loop then ends.
        co_await sleep_until(
            std::min(deadline, std::chrono::steady_clock::now() + kPropagationPause));
    }
    acme_log(core::LogLevel::Warn, "ACME DNS-01 record not propagated",
             fmt::format("DNS-01 record for {} isn't served by all authoritative nameservers "
                         "after 60 seconds, requesting validation anyway",
                         name),
             {{"tarvex.acme.dns_challenge_domain", std::string(name)}});
}

}  // namespace

void set_acme_registries(core::TypedRegistriesHandle registries) {
    std::lock_guard lock(registries_mutex);
    registries_slot() = std::move(registries);
}

// Null when nothing was set or the owner has let go. A handle that is returned keeps the
// registries alive while it is held.
core::TypedRegistriesHandle acme_registries() {
    std::lock_guard lock(registries_mutex);
    return registries_slot().lock();
}

Result<std::optional<dns::SharedDnsClient>> build_acme_dns_client(
    const core::ServerConfigurationBlock& tls_block) {
    const auto* entries = tls_block.find("dns");
    // A `dns` entry without a nested block counts as absent, not as an error. Only the first entry
    // is looked at.
    if (entries == nullptr || entries->empty() || !entries->front().children) {
        return std::optional<dns::SharedDnsClient>{};
    }
    const core::ServerConfigurationBlock& block = *entries->front().children;
    auto name = tls::directive_string_value(block, "provider");
    if (!name) {
        return tl::unexpected(Error("DNS provider name not specified."));
    }
    // Kept in a local until the return, so the registries outlive the use of a provider found in
    // them.
    auto registries = acme_registries();
    if (!registries) {
        return tl::unexpected(Error("DNS provider registry not initialized."));
    }
    auto provider = dns::find_dns_provider(*registries, *name);
    if (!provider) {
        return tl::unexpected(Error(fmt::format(
            "DNS provider not found for ACME DNS-01 challenge (provider: {}).", *name)));
    }
    // The client starts empty and the provider's build is expected to fill it in. A build can
    // therefore succeed and still leave none, which gets its own error below.
    dns::DnsProviderContext context{block, std::nullopt};
    if (auto built = provider->build(context); !built) {
        return tl::unexpected(Error(fmt::format("Error initializing '{}' DNS provider: {}", *name,
                                                built.error().message())));
    }
    if (!context.client) {
        return tl::unexpected(Error(fmt::format(
            "No DNS client configured for ACME DNS-01 challenge (provider: {}).", *name)));
    }
    return std::optional<dns::SharedDnsClient>(std::move(*context.client));
}

std::string dns01_record_value(std::string_view key_authorization) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key_authorization.data()),
           key_authorization.size(), digest);
    // The 32 raw digest bytes are encoded, not their hexadecimal form, so the value always has 43
    // characters.
    return base64url_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::uint32_t dns01_ttl(std::uint32_t min_ttl) {
    return std::max<std::uint32_t>(min_ttl, 60);
}

std::shared_ptr<const Dns01Answerer> make_dns01_answerer(dns::SharedDnsClient client) {
    auto answerer = std::make_shared<Dns01Answerer>();
    // The lambda owns a copy of the client, but the coroutine only refers to the lambda and to
    // both arguments. The caller must keep the answerer and the strings alive until the awaitable
    // has finished.
    answerer->publish = [client](
                            const std::string& identifier,
                            const std::string& key_authorization) -> asio::awaitable<Result<void>> {
        const std::string name = "_acme-challenge." + identifier;
        // Clears what an earlier, failed attempt may have left.
        (void)co_await client->remove(name, dns::DnsRecordType::TXT);
        dns::DnsRecordUpdate update{name, dns01_record_value(key_authorization),
                                    dns01_ttl(client->min_ttl()), dns::DnsRecordType::TXT};
        auto added = co_await client->add(update);
        if (!added) {
            co_return tl::unexpected(Error(added.error().display()));
        }
        acme_log(core::LogLevel::Debug, "ACME DNS-01 record created",
                 fmt::format("DNS-01 record created for {}, TTL {}", name, update.ttl),
                 {{"tarvex.acme.dns_challenge_domain", std::string(name)},
                  {"tarvex.acme.dns_ttl", static_cast<std::int64_t>(update.ttl)}});
        // The wait reports nothing back: once the record is added, publish succeeds even if the
        // servers were never seen to serve it.
        co_await wait_for_dns_propagation(name, update.value);
        co_return Result<void>{};
    };
    // The outcome of the removal is dropped; a record that stays behind is cleared by the next
    // publish for the same identifier.
    answerer->remove = [client](const std::string& identifier) -> asio::awaitable<void> {
        const std::string name = "_acme-challenge." + identifier;
        (void)co_await client->remove(name, dns::DnsRecordType::TXT);
        acme_log(core::LogLevel::Debug, "ACME DNS-01 record cleanup",
                 fmt::format("DNS-01 record cleanup completed for {}", name),
                 {{"tarvex.acme.dns_challenge_domain", std::string(name)}});
    };
    return answerer;
}

}  // namespace tarvex::tls_acme
