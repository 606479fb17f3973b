#include "modules/tls-acme/provision/order_flow.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "modules/tls-acme/provision/challenge.hpp"
#include "modules/tls-acme/provision/csr.hpp"

namespace tarvex::tls_acme {

namespace {

constexpr int kPolls = 60;
constexpr auto kPollInterval = std::chrono::milliseconds(500);

boost::asio::awaitable<void> pause() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Removes a published in-memory answer however the flow leaves.
struct PublishedAnswer {
    std::string token;
    std::string identifier;
    ~PublishedAnswer() {
        if (!token.empty()) {
            http01_answers().remove(token);
        }
        if (!identifier.empty()) {
            tls_alpn01_answers().remove(identifier);
        }
    }
};

// What was published for one authorization, removed once the certificate is in.
struct Answered {
    std::string kind;
    std::string name;
};

std::string problem_text(const std::optional<boost::json::object>& error) {
    return error ? boost::json::serialize(*error) : std::string("no problem document");
}

boost::asio::awaitable<Result<void>> authorize(AcmeClient& client, const std::string& url,
                                               const ChallengeSettings& settings,
                                               std::vector<Answered>& answered_list) {
    auto authz = co_await client.fetch_authorization(url);
    if (!authz) {
        co_return tl::unexpected(authz.error());
    }
    if (authz->status == "valid") {
        co_return Result<void>{};
    }
    if (authz->status != "pending") {
        co_return tl::unexpected(
            Error(fmt::format("ACME authorization failed — status: {}, identifier: {}",
                              authz->status, authz->identifier.value)));
    }
    const AcmeChallenge* chosen = nullptr;
    for (const AcmeChallenge& c : authz->challenges) {
        if (c.type == settings.kind && chosen == nullptr) {
            chosen = &c;
        }
    }
    if (chosen == nullptr || chosen->token.empty()) {
        co_return tl::unexpected(
            Error(fmt::format("The ACME server doesn't support the requested challenge type {} "
                              "for {}",
                              settings.kind, authz->identifier.value)));
    }
    if (authz->identifier.type != "dns" && authz->identifier.type != "ip") {
        co_return tl::unexpected(Error("Unsupported ACME identifier type"));
    }
    const std::string identifier = authz->identifier.value;
    const std::string key_auth = key_authorization(chosen->token, client.key());
    PublishedAnswer published;
    if (settings.kind == "tls-alpn-01") {
        auto certificate = build_tls_alpn01_certificate(identifier, key_auth);
        if (!certificate) {
            co_return tl::unexpected(certificate.error());
        }
        tls_alpn01_answers().put(identifier, certificate->key);
        published.identifier = identifier;
        if (settings.record_tls_alpn01) {
            co_await settings.record_tls_alpn01(identifier, *certificate);
        }
        answered_list.push_back({settings.kind, identifier});
    } else if (settings.kind == "dns-01") {
        if (!settings.publish_dns) {
            co_return tl::unexpected(Error("No DNS client configured for DNS-01 challenge"));
        }
        auto published_dns = co_await settings.publish_dns(identifier, key_auth);
        if (!published_dns) {
            co_return tl::unexpected(published_dns.error());
        }
        answered_list.push_back({settings.kind, identifier});
    } else {
        http01_answers().put(chosen->token, key_auth);
        published.token = chosen->token;
        if (settings.record_http01) {
            co_await settings.record_http01(chosen->token, key_auth);
        }
        answered_list.push_back({settings.kind, chosen->token});
    }
    auto answered = co_await client.answer_challenge(chosen->url);
    if (!answered) {
        co_return tl::unexpected(answered.error());
    }
    for (int i = 0; i < kPolls; ++i) {
        co_await pause();
        auto now = co_await client.fetch_authorization(url);
        if (!now) {
            co_return tl::unexpected(now.error());
        }
        if (now->status == "valid") {
            co_return Result<void>{};
        }
        if (now->status != "pending" && now->status != "processing") {
            co_return tl::unexpected(Error(
                fmt::format("authorization of {} is {}", authz->identifier.value, now->status)));
        }
    }
    co_return tl::unexpected(
        Error(fmt::format("authorization of {} did not complete", authz->identifier.value)));
}

}  // namespace

AcmeIdentifier identifier_for(std::string_view name) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(std::string(name), ec);
    return AcmeIdentifier{ec ? "dns" : "ip", std::string(name)};
}

boost::asio::awaitable<Result<ObtainedCertificate>> obtain_certificate(
    AcmeClient& client, const std::vector<AcmeIdentifier>& identifiers,
    std::shared_ptr<EVP_PKEY> key, const EVP_MD* digest, const ChallengeSettings& challenges,
    const std::optional<std::string>& profile) {
    auto order = co_await client.new_order(identifiers, profile);
    if (!order) {
        co_return tl::unexpected(order.error());
    }
    std::vector<Answered> answered;
    for (const std::string& url : order->authorizations) {
        auto done = co_await authorize(client, url, challenges, answered);
        if (!done) {
            co_return tl::unexpected(done.error());
        }
    }
    // Records and DNS entries are no longer needed once every authorization is valid.
    for (const Answered& a : answered) {
        if (a.kind == "dns-01") {
            if (challenges.remove_dns) {
                co_await challenges.remove_dns(a.name);
            }
        } else if (challenges.remove_record) {
            co_await challenges.remove_record(a.kind, a.name);
        }
    }
    auto csr = build_csr(key.get(), identifiers, digest);
    if (!csr) {
        co_return tl::unexpected(csr.error());
    }
    // The order turns ready once every authorization is valid; the CA may take a moment.
    for (int i = 0; i < kPolls && order->status == "pending"; ++i) {
        co_await pause();
        order = co_await client.fetch_order(order->url);
        if (!order) {
            co_return tl::unexpected(order.error());
        }
    }
    if (order->status != "ready" && order->status != "valid") {
        co_return tl::unexpected(Error(
            fmt::format("the ACME order is {}: {}", order->status, problem_text(order->error))));
    }
    if (order->status == "ready") {
        order = co_await client.finalize(*order, *csr);
        if (!order) {
            co_return tl::unexpected(order.error());
        }
    }
    for (int i = 0; i < kPolls && order->status == "processing"; ++i) {
        co_await pause();
        order = co_await client.fetch_order(order->url);
        if (!order) {
            co_return tl::unexpected(order.error());
        }
    }
    if (order->status != "valid" || !order->certificate) {
        co_return tl::unexpected(Error(
            fmt::format("the ACME order ended {}: {}", order->status, problem_text(order->error))));
    }
    auto chain = co_await client.download_certificate(*order->certificate);
    if (!chain) {
        co_return tl::unexpected(chain.error());
    }
    co_return ObtainedCertificate{std::move(*chain), private_key_pem(key.get())};
}

}  // namespace tarvex::tls_acme
