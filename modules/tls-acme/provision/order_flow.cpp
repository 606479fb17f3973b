/*
 * Takes one ACME order from creation to a downloaded certificate chain, returned with the
 * certificate's private key as PEM. obtain_certificate creates the order, runs authorize on one
 * authorization URL after another, polls while the order is pending, removes records and DNS
 * entries, finalizes with a CSR, polls while it is processing and then downloads. authorize
 * publishes the answer for the configured challenge kind before it tells the server to validate.
 * Two lists link them: one drives the removal of records and DNS entries, the other withdraws the
 * in-memory answers when the coroutine ends.
 */
#include "modules/tls-acme/provision/order_flow.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "core/logger.hpp"
#include "modules/tls-acme/provision/acme_error.hpp"
#include "modules/tls-acme/provision/challenge.hpp"
#include "modules/tls-acme/provision/csr.hpp"

namespace tarvex::tls_acme {

namespace {

// Both polling loops pause at most 60 times for 500 ms, so one loop waits about 30 seconds plus
// the time its requests take.
constexpr int kPolls = 60;
constexpr auto kPollInterval = std::chrono::milliseconds(500);

// Suspends on a timer of the coroutine's own executor, so the thread can run other work during the
// wait.
boost::asio::awaitable<void> pause() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace obs = observability;

// Removes the published in-memory answers however the flow leaves: they stay up while the
// authority validates, which it may still do after the last challenge was set ready.
struct PublishedAnswers {
    // Filled right after the matching put and before the next co_await, so a later failure, or an
    // exception from a callback, still withdraws the answer.
    std::vector<std::string> tokens;
    std::vector<std::string> identifiers;
    ~PublishedAnswers() {
        for (const std::string& token : tokens) {
            http01_answers().remove(token);
        }
        for (const std::string& identifier : identifiers) {
            tls_alpn01_answers().remove(identifier);
        }
    }
};

// What was published for one authorization, removed once the certificate is in.
struct Answered {
    // Picks the clean-up callback: "dns-01" goes to remove_dns, the others to remove_record. The
    // name is the token for "http-01" and the identifier otherwise.
    std::string kind;
    std::string name;
};

std::string problem_text(const std::optional<boost::json::object>& error) {
    return error ? boost::json::serialize(*error) : std::string("no problem document");
}

// Falls back to Http01 for a kind it doesn't test, as the last branch of authorize does, so a new
// kind needs a case in both places.
std::string kind_name(std::string_view kind) {
    if (kind == "tls-alpn-01") {
        return "TlsAlpn01";
    }
    if (kind == "dns-01") {
        return "Dns01";
    }
    return "Http01";
}

// Capitalises a leading ASCII letter for log text: "pending" becomes "Pending", and an empty
// status stays empty.
std::string status_name(std::string status) {
    if (!status.empty() && status[0] >= 'a' && status[0] <= 'z') {
        status[0] = static_cast<char>(status[0] - 'a' + 'A');
    }
    return status;
}

// Combines the error with the problem held by the client, so call it right after the failed
// request and before another one is sent.
std::string description(const AcmeClient& client, const Error& error) {
    return describe_acme_error(error.full_message(), client.last_problem());
}

// The order's own problem document, when it carries one, classed like a request's.
std::string order_failure(const AcmeOrder& order) {
    if (!order.error) {
        return "unknown (failed ACME challenge verification?)";
    }
    AcmeProblem problem;
    // get_string requires a value that holds a string, hence the is_string test. A member that is
    // missing or of another type leaves its field as it was.
    if (const auto* type = order.error->if_contains("type"); type && type->is_string()) {
        problem.type = std::string(type->get_string());
    }
    if (const auto* detail = order.error->if_contains("detail"); detail && detail->is_string()) {
        problem.detail = std::string(detail->get_string());
    }
    return describe_acme_error("", problem);
}

void log(const ChallengeSettings& settings, core::LogLevel level, obs::FixedText summary,
         std::string message, std::vector<obs::Attribute> attributes) {
    if (settings.log) {
        settings.log(level, summary, std::move(message), std::move(attributes));
    } else if (core::log_enabled(level)) {
        // The level is checked on this path only; a configured sink gets records of every level.
        core::log_message(level, message);
    }
}

// A step of the flow failed: "Failed to {what} for {domains}, provider: {provider}: {text}".
void log_step_failure(const ChallengeSettings& settings, obs::FixedText summary,
                      std::string_view what, const std::string& text) {
    log(settings, core::LogLevel::Error, summary,
        fmt::format("Failed to {} for {}, provider: {}: {}", what, settings.domains,
                    settings.provider, text),
        {{"tarvex.acme.domains", settings.domains},
         {"error.message", text},
         {"tarvex.acme.provider", settings.provider}});
}

// Answers the authorization's challenge and sets it ready; the authority's verdict shows in the
// order's status.
boost::asio::awaitable<Result<void>> authorize(AcmeClient& client, const std::string& url,
                                               const ChallengeSettings& settings,
                                               std::vector<Answered>& answered_list,
                                               PublishedAnswers& published) {
    auto authz = co_await client.fetch_authorization(url);
    if (!authz) {
        co_return tl::unexpected(authz.error());
    }
    // Servers may reuse an authorization that was validated for an earlier order. Nothing is
    // published for it then, and no challenge is answered.
    if (authz->status == "valid") {
        co_return Result<void>{};
    }
    // Only a pending authorization still accepts a challenge response, so one that is invalid,
    // expired, deactivated or revoked ends the flow here.
    if (authz->status != "pending") {
        log(settings, core::LogLevel::Error, "ACME authorization failed",
            fmt::format("ACME authorization failed — status: {}, domains: {}, provider: {}",
                        status_name(authz->status), settings.domains, settings.provider),
            {{"tarvex.acme.domains", settings.domains},
             {"tarvex.acme.auth_status", status_name(authz->status)},
             {"tarvex.acme.provider", settings.provider}});
        co_return tl::unexpected(Error("Invalid ACME authorization status"));
    }
    // Points into authz->challenges, so authz must stay alive and unchanged until answer_challenge
    // below has used the URL. The first challenge of the wanted kind wins.
    const AcmeChallenge* chosen = nullptr;
    for (const AcmeChallenge& c : authz->challenges) {
        if (c.type == settings.kind && chosen == nullptr) {
            chosen = &c;
        }
    }
    // Without a token no key authorization can be formed, so an empty one counts as a missing
    // challenge.
    if (chosen == nullptr || chosen->token.empty()) {
        log(settings, core::LogLevel::Error, "ACME challenge type unsupported",
            fmt::format("ACME server doesn't support the requested challenge type {} for {}, "
                        "provider: {}",
                        kind_name(settings.kind), settings.domains, settings.provider),
            {{"tarvex.acme.domains", settings.domains},
             {"tarvex.acme.challenge_type", kind_name(settings.kind)},
             {"tarvex.acme.provider", settings.provider}});
        co_return tl::unexpected(
            Error("The ACME server doesn't support the requested challenge type"));
    }
    if (authz->identifier.type != "dns" && authz->identifier.type != "ip") {
        // Type and value go into one text, so type "foo" with value "bar" is logged as foo(bar).
        std::string rendering =
            fmt::format("{}({})", authz->identifier.type, authz->identifier.value);
        log(settings, core::LogLevel::Error, "ACME identifier type unsupported",
            fmt::format("Unsupported ACME identifier type for {}, provider: {}: {}",
                        settings.domains, settings.provider, rendering),
            {{"tarvex.acme.domains", settings.domains},
             {"tarvex.acme.identifier_type", std::move(rendering)},
             {"tarvex.acme.provider", settings.provider}});
        co_return tl::unexpected(Error("Unsupported ACME identifier type"));
    }
    log(settings, core::LogLevel::Debug, "ACME challenge initiated",
        fmt::format("ACME {} challenge initiated for {}", kind_name(settings.kind),
                    settings.domains),
        {{"tarvex.acme.domains", settings.domains},
         {"tarvex.acme.challenge_type", kind_name(settings.kind)}});
    // Taken from the authorization and not from the requested names: for a wildcard name the
    // server gives the base domain here, without the "*.".
    const std::string identifier = authz->identifier.value;
    const std::string key_auth = key_authorization(chosen->token, client.key());
    // Each branch publishes its answer before answer_challenge runs, because the server may start
    // probing as soon as that request arrives.
    if (settings.kind == "tls-alpn-01") {
        auto certificate = build_tls_alpn01_certificate(identifier, key_auth);
        if (!certificate) {
            co_return tl::unexpected(certificate.error());
        }
        tls_alpn01_answers().put(identifier, certificate->key);
        published.identifiers.push_back(identifier);
        if (settings.record_tls_alpn01) {
            co_await settings.record_tls_alpn01(identifier, *certificate);
        }
        answered_list.push_back({settings.kind, identifier});
    } else if (settings.kind == "dns-01") {
        // For the other kinds a missing callback only skips the shared record, as the answer is
        // also held in memory. DNS-01 has no other way to publish, so here it is an error.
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
        published.tokens.push_back(chosen->token);
        if (settings.record_http01) {
            co_await settings.record_http01(chosen->token, key_auth);
        }
        answered_list.push_back({settings.kind, chosen->token});
    }
    // Success means that the server accepted the request, not that the authorization is valid; the
    // caller finds that out by polling the order.
    auto answered = co_await client.answer_challenge(chosen->url);
    if (!answered) {
        std::string text = description(client, answered.error());
        log_step_failure(settings, "ACME challenge ready failed", "set ACME challenge ready", text);
        co_return tl::unexpected(answered.error());
    }
    log(settings, core::LogLevel::Debug, "ACME challenge solved",
        fmt::format("ACME {} challenge solved for {}", kind_name(settings.kind), settings.domains),
        {{"tarvex.acme.domains", settings.domains},
         {"tarvex.acme.challenge_type", kind_name(settings.kind)}});
    co_return Result<void>{};
}

}  // namespace

AcmeIdentifier identifier_for(std::string_view name) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(std::string(name), ec);
    return AcmeIdentifier{ec ? "dns" : "ip", std::string(name)};
}

// Returns at the first failing step and retries nothing itself. `key` is the certificate's key,
// used for the CSR and the returned PEM; requests to the server use the account key held by the
// client.
boost::asio::awaitable<Result<ObtainedCertificate>> obtain_certificate(
    AcmeClient& client, const std::vector<AcmeIdentifier>& identifiers,
    std::shared_ptr<EVP_PKEY> key, const EVP_MD* digest, const ChallengeSettings& challenges,
    const std::optional<std::string>& profile) {
    log(challenges, core::LogLevel::Debug, "ACME order created",
        "ACME order created for domains: " + challenges.domains,
        {{"tarvex.acme.domains", challenges.domains}});
    auto order = co_await client.new_order(identifiers, profile);
    if (!order) {
        // A vanished account is the caller's to recover; it logs its own record.
        if (!client.last_problem() ||
            client.last_problem()->type != "urn:ietf:params:acme:error:accountDoesNotExist") {
            // Also reached when the failure came with no problem document at all.
            std::string text = description(client, order.error());
            log(challenges, core::LogLevel::Error, "ACME order creation failed",
                fmt::format("Failed to create ACME order for {} from {}: {}", challenges.domains,
                            challenges.provider, text),
                {{"tarvex.acme.domains", challenges.domains},
                 {"error.message", text},
                 {"tarvex.acme.provider", challenges.provider}});
        }
        co_return tl::unexpected(order.error());
    }
    std::vector<Answered> answered;
    // Lives in the coroutine frame until the end, so its destructor covers every co_return below
    // as well as an exception.
    PublishedAnswers published;
    for (const std::string& url : order->authorizations) {
        auto done = co_await authorize(client, url, challenges, answered, published);
        // The first failure ends the whole order; authorizations not yet reached publish nothing.
        if (!done) {
            co_return tl::unexpected(done.error());
        }
    }
    // The order turns ready once the authority has validated every authorization, and invalid
    // when one fails; the authority may take a moment.
    for (int i = 0; i < kPolls && order->status == "pending"; ++i) {
        // An order that is already ready, for instance because its authorizations were reused,
        // never enters this loop. One still pending after 60 rounds drops out and is rejected as
        // not ready below.
        co_await pause();
        // The old order is replaced only once the reply is there, so its URL stays readable during
        // the request. On failure `order` holds the error and must not be dereferenced.
        order = co_await client.fetch_order(order->url);
        if (!order) {
            co_return tl::unexpected(order.error());
        }
    }
    if (order->status == "invalid") {
        // Once more, so that the reason is the order's latest problem document.
        auto refreshed = co_await client.fetch_order(order->url);
        // If the second fetch fails, its own error text serves as the logged reason; the error
        // returned to the caller is the same either way.
        const std::string reason =
            refreshed ? order_failure(*refreshed) : refreshed.error().full_message();
        log(challenges, core::LogLevel::Error, "ACME order invalid",
            fmt::format("ACME order failed — status: invalid, domains: {}, reason: {}",
                        challenges.domains, reason),
            {{"tarvex.acme.domains", challenges.domains}});
        co_return tl::unexpected(Error("ACME order is invalid"));
    }
    // Catches an order whose polls ran out, logged with status Pending, as well as one in a state
    // this flow doesn't expect here.
    if (order->status != "ready" && order->status != "valid") {
        log(challenges, core::LogLevel::Error, "ACME order not ready",
            fmt::format("ACME order failed — status: {}, domains: {}", status_name(order->status),
                        challenges.domains),
            {{"tarvex.acme.domains", challenges.domains},
             {"tarvex.acme.order_status", status_name(order->status)}});
        co_return tl::unexpected(Error("ACME order is not ready"));
    }
    // Records and DNS entries are no longer needed once every authorization is valid.
    for (const Answered& a : answered) {
        // Only callbacks run here, and a missing one skips its removal. The in-memory answers stay
        // up until `published` is destroyed.
        if (a.kind == "dns-01") {
            if (challenges.remove_dns) {
                co_await challenges.remove_dns(a.name);
            }
        } else if (challenges.remove_record) {
            co_await challenges.remove_record(a.kind, a.name);
        }
    }
    // Built from the same identifiers as the order, because the server refuses a CSR that names a
    // different set.
    auto csr = build_csr(key.get(), identifiers, digest);
    if (!csr) {
        co_return tl::unexpected(csr.error());
    }
    // Finalizing is allowed only in the ready state, so an order that is already valid goes
    // straight to the certificate check.
    if (order->status == "ready") {
        order = co_await client.finalize(*order, *csr);
        if (!order) {
            std::string text = description(client, order.error());
            log_step_failure(challenges, "ACME finalize failed", "finalize ACME order", text);
            co_return tl::unexpected(order.error());
        }
    }
    // The server may issue the certificate in the background and report processing meanwhile; an
    // order that finalize returns as valid skips the loop.
    for (int i = 0; i < kPolls && order->status == "processing"; ++i) {
        co_await pause();
        order = co_await client.fetch_order(order->url);
        if (!order) {
            co_return tl::unexpected(order.error());
        }
    }
    // An order still processing after the last poll ends here as "invalid order state", while a
    // valid one without a URL gives "no certificate URL found". Past this check the certificate
    // URL is known to be set.
    if (order->status != "valid" || !order->certificate) {
        Error error(order->status != "valid" ? "invalid order state" : "no certificate URL found");
        // The order's problem document is appended for the log only; the returned error keeps the
        // short message.
        std::string text =
            error.message() + (order->error ? " " + problem_text(order->error) : std::string());
        log_step_failure(challenges, "ACME certificate obtain failed", "obtain ACME certificate",
                         text);
        co_return tl::unexpected(std::move(error));
    }
    auto chain = co_await client.download_certificate(*order->certificate);
    if (!chain) {
        std::string text = description(client, chain.error());
        log_step_failure(challenges, "ACME certificate obtain failed", "obtain ACME certificate",
                         text);
        co_return tl::unexpected(chain.error());
    }
    // The PEM comes from the key that signed the CSR, so it matches the leaf certificate of the
    // chain.
    co_return ObtainedCertificate{std::move(*chain), private_key_pem(key.get())};
}

}  // namespace tarvex::tls_acme
