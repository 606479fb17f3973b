/*
 * Keeps the service's response cache filled from one coroutine. A pass of run_task takes newly
 * queued chains, drops expired certificates, runs the due exchanges one after another, stores the
 * answers for the TLS side to read and sleeps until the next due time or a wake-up. The
 * certificate table and the schedule live in the coroutine frame and need no lock, while the maps
 * on the service are shared and touched under their own locks. Those locks are released before a
 * co_await, as another thread may resume the coroutine.
 */
#include "modules/ocsp-stapler/ocsp_refresh_task.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "modules/ocsp-stapler/ocsp_exchange.hpp"
#include "types/tls/certificates.hpp"

namespace tarvex::ocsp_stapler {

namespace asio = boost::asio;
using observability::Attribute;

namespace {

constexpr observability::FixedText kTarget = "tarvex-ocsp-stapler";

// Copies the pointer under the lock, so the emitter stays alive for the caller even if the service
// is given another one meanwhile. Callers fetch it again for each event and so pick up a
// replacement at once.
observability::SharedObservabilityEmitter newest_emitter(OcspService& service) {
    std::shared_lock guard(service.emitter_lock);
    return service.current_emitter;
}

// Without an emitter the message is dropped, not held back for later.
void log(OcspService& service, std::uint8_t level, observability::FixedText summary,
         std::string message, std::vector<Attribute> attributes = {}) {
    auto emitter = newest_emitter(service);
    if (!emitter)
        return;
    observability::LogEvent event;
    event.level = level;
    event.message = std::move(message);
    event.summary = summary;
    event.attributes = std::move(attributes);
    event.target = kTarget;
    observability::emit_event(emitter, std::move(event));
}

// Unlike log, this also stops when the emitter has no sinks, which saves building an event that
// nobody receives.
void metric(OcspService& service, observability::FixedText name, observability::FixedText unit,
            observability::FixedText description, observability::InstrumentKind kind,
            observability::MetricValue value, std::vector<Attribute> attributes = {}) {
    auto emitter = newest_emitter(service);
    if (!emitter || emitter->sinks().empty())
        return;
    observability::MetricEvent event;
    event.name = name;
    event.unit = unit;
    event.description = description;
    event.instrument = std::move(kind);
    event.value = value;
    event.attributes = std::move(attributes);
    observability::emit_event(emitter, std::move(event));
}

// Adds one to the fetch counter under the outcome "success", "error" or "skipped". The certificate
// status is attached only for a success, as the other outcomes have no answer to read it from.
void count_fetch(OcspService& service, observability::FixedText status, std::string host,
                 std::optional<observability::FixedText> cert_status = std::nullopt) {
    std::vector<Attribute> attributes{{"tarvex.ocsp.status", status},
                                      {"tarvex.host", std::move(host)}};
    if (cert_status)
        attributes.push_back({"tarvex.ocsp.cert.status", *cert_status});
    metric(service, "tarvex.ocsp.fetches_total", "{fetch}", "Total OCSP fetch attempts",
           observability::InstrumentKind::counter(), std::uint64_t{1}, std::move(attributes));
}

// Returns a copy, because the map may change as soon as the lock is released. A leaf that was
// queued by a handshake without being registered has no label and is reported as "_global".
std::string host_for_certificate(OcspService& service, std::string_view leaf) {
    std::shared_lock guard(service.hosts_lock);
    auto it = service.hosts.find(leaf);
    return it != service.hosts.end() ? it->second : std::string("_global");
}

// Uses gmtime_r because gmtime shares one static buffer between threads. The text carries no zone:
// the epoch itself gives "1970-01-01 00:00:00".
std::string utc_text(SystemTime at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// How long a fresh response is kept before it is asked for again, at the least. An answer
// that lives shorter than the refresh margin would otherwise be due again at once, and the
// responder asked in a loop: half of its remaining life, from 5 seconds to a minute.
std::chrono::system_clock::duration least_refresh_gap(SystemTime now,
                                                      std::optional<SystemTime> expires_at) {
    using std::chrono::seconds;
    // With 40 s left the gap is 20 s; with 6 s left, half would be 3 s and is raised to 5 s; with
    // ten minutes left, 300 s is cut to 60 s. An expiry already past gives a negative half, which
    // also becomes 5 s.
    const std::chrono::system_clock::duration most = seconds(60), least = seconds(5);
    if (!expires_at)
        return most;
    return std::clamp<std::chrono::system_clock::duration>((*expires_at - now) / 2, least, most);
}

// When to ask again after a failed exchange: after `backoff`, unless the answer being stapled
// ends sooner; then halfway to its end, so that a responder back in time replaces it before
// clients go without, but not sooner than the least gap, so a dead responder is not hammered.
SystemTime retry_after_failure(SystemTime pass_time, std::optional<SystemTime> stapled_until,
                               std::chrono::system_clock::duration backoff) {
    // Take a backoff of 300 s. An answer that ends in 120 s is retried after 60 s, one that ends
    // in 6 s after 5 s, and one that ends in 400 s after the full 300 s. An answer already over,
    // or none, also waits the full backoff, as there is nothing left to save.
    const SystemTime retry = pass_time + backoff;
    if (!stapled_until || *stapled_until <= pass_time || *stapled_until >= retry)
        return retry;
    // The outer minimum matters for a backoff under 5 s: the floor of the gap must not delay the
    // retry beyond the backoff asked for.
    return std::min(retry,
                    pass_time + std::max<std::chrono::system_clock::duration>(
                                    (*stapled_until - pass_time) / 2, std::chrono::seconds(5)));
}

// The end of the answer cached for `key`, when it has one.
std::optional<SystemTime> cached_expiry(OcspService& service, const std::string& key) {
    std::shared_lock guard(service.responses_lock);
    auto it = service.responses.find(key);
    // Three cases give none: no entry yet, an entry marking a skipped certificate, and an answer
    // without an expiry. retry_after_failure treats them alike.
    if (it == service.responses.end() || !it->second || !it->second->expires_at)
        return std::nullopt;
    return SystemTime(std::chrono::seconds(*it->second->expires_at));
}

// What is kept for a registered leaf. The chain is needed again at each refresh, for the exchange
// as well as for the label. Without a readable not_after the entry is not dropped for age.
struct Known {
    std::vector<Bytes> chain;
    std::optional<std::int64_t> not_after;
};

// Loads the system roots here only to report on them; the list that is used comes from
// outbound_trust_roots, which loads them again. The http2 setting is a default that the exchange
// replaces according to the URL scheme.
http_client::TlsClientOptions client_options() {
    std::vector<std::string> errors;
    http_client::TlsClientOptions options;
    options.http2 = true;
    http_client::TrustRoots system = http_client::load_trust_roots();
    if (!system.errors.empty()) {
        std::string joined;
        for (const auto& e : system.errors)
            joined += (joined.empty() ? "" : ", ") + e;
        core::log_message(core::LogLevel::Warn,
                          "native root CA certificate loading errors: " + joined);
    } else if (system.certificates.empty()) {
        core::log_message(core::LogLevel::Warn, "no native root CA certificates found");
    }
    // Errors count as having no system roots even if some certificates loaded, which matches how
    // outbound_trust_roots discards a partial list.
    if (!system.errors.empty() || system.certificates.empty())
        core::log_message(core::LogLevel::Warn,
                          "no native root CA certificates are available; the built-in "
                          "public roots are used as a fallback");
    options.ca = outbound_trust_roots();
    return options;
}

}  // namespace

asio::awaitable<void> run_task(std::shared_ptr<OcspService> service) {
    auto executor = co_await asio::this_coro::executor;
    auto client = std::make_shared<OcspHttpClient>(OcspHttpClient{client_options()});
    // Ends the task before a waker is set, so chains sent to the service stay in its queue and
    // handshakes go on without stapling.
    if (!client->tls.ca || client->tls.ca->empty()) {
        log(*service, observability::log_level::Info, "OCSP HTTPS initialization failed",
            "Failed to initialize HTTPS for OCSP background task");
        co_return;
    }
    auto timer = std::make_shared<asio::steady_timer>(executor);
    auto woken = std::make_shared<std::atomic<bool>>(false);
    // The waker may be called from other threads, and a steady_timer must not be used from several
    // at once, so the cancel is posted to the task's executor. The flag lets only the first call
    // since it was cleared post, so a burst of chains costs one cancel. The captured pointers keep
    // timer and flag alive for as long as the service holds the waker.
    service->set_waker([timer, woken, executor] {
        if (!woken->exchange(true))
            asio::post(executor, [timer] { timer->cancel(); });
    });
    // In the frame, not per thread: the task resumes on any worker of the runtime.
    std::mt19937_64 random{std::random_device{}()};

    // Both maps are keyed by the leaf's DER bytes. A certificate can be in the first and not in
    // the second: a skipped one stays registered but has no next time.
    BytesMap<Known> certificates;
    BytesMap<SystemTime> schedule;

    for (;;) {
        // Cleared before the queue is read: a chain queued after this point posts a cancel
        // that reaches the timer once this strand waits on it.
        woken->store(false);
        // Registration of everything queued since the last pass.
        for (auto& chain : service->take_queued()) {
            if (chain.empty())
                continue;
            // The key is an owned copy, since the chain it is read from is moved away below.
            std::string key(der_view(chain.front()));
            if (certificates.find(key) != certificates.end())
                continue;
            const std::string label = certificate_label(chain);
            log(*service, observability::log_level::Debug, "OCSP fetch triggered",
                "OCSP fetch triggered for certificate " + label,
                {{"tarvex.ocsp.cert.subject", label}});
            Known known;
            if (auto validity = tls::certificate_validity(chain.front()))
                known.not_after = validity->not_after;
            known.chain = std::move(chain);
            certificates.emplace(key, std::move(known));
            // One second in the past makes the new certificate due in this same pass.
            schedule[key] = std::chrono::system_clock::now() - std::chrono::seconds(1);
        }

        // Due pass.
        const SystemTime pass_time = std::chrono::system_clock::now();
        const std::int64_t pass_unix =
            std::chrono::duration_cast<std::chrono::seconds>(pass_time.time_since_epoch()).count();
        // The due keys are copied out first, because handling them changes the schedule.
        std::vector<std::string> due;
        for (const auto& [key, at] : schedule)
            if (at <= pass_time)
                due.push_back(key);
        // Certificates past notAfter are of no use to anyone: forget them.
        for (auto it = certificates.begin(); it != certificates.end();) {
            // The comparison is strict, so a certificate is kept through the very second of its
            // notAfter.
            if (it->second.not_after && *it->second.not_after < pass_unix) {
                schedule.erase(it->first);
                {
                    std::unique_lock guard(service->responses_lock);
                    service->responses.erase(it->first);
                }
                service->forget(it->first);
                // The table entry goes last: the three removals before it read the key stored in
                // this entry.
                it = certificates.erase(it);
            } else {
                ++it;
            }
        }
        for (const std::string& key : due) {
            auto found = certificates.find(key);
            // A key gathered as due may have been removed by the expiry step just above.
            if (found == certificates.end())
                continue;
            const std::string label = certificate_label(found->second.chain);
            const std::string host = host_for_certificate(*service, key);
            const auto started = std::chrono::steady_clock::now();
            OcspOutcome outcome = OcspSkipped{};
            // Nothing an exchange throws may end the one task that keeps stapling alive.
            try {
                // The iterator stays valid across this wait because no other code changes the
                // table, and exchanges do not overlap.
                outcome = co_await fetch_ocsp_response(found->second.chain, client);
            } catch (const std::exception& e) {
                outcome = Error(e.what());
            }
            const double elapsed = std::max(
                0.0,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            if (std::holds_alternative<OcspSkipped>(outcome)) {
                log(*service, observability::log_level::Debug, "OCSP stapling skipped",
                    "OCSP stapling skipped \u2014 no OCSP URL or incomplete chain in certificate " +
                        label,
                    {{"tarvex.ocsp.cert.subject", label},
                     {"tarvex.ocsp.reason",
                      observability::FixedText("no_ocsp_url_or_incomplete_chain")}});
                count_fetch(*service, "skipped", host);
                {
                    std::unique_lock guard(service->responses_lock);
                    // An entry without a value tells resolve that the leaf has been dealt with and
                    // has nothing to staple. If it were missing, handshakes would go on sending
                    // the chain to the service.
                    service->responses[key] = std::nullopt;
                }
                // Without a time in the schedule the certificate is not asked about again.
                schedule.erase(key);
                continue;
            }
            // Called for failures and successes; a skipped certificate made no request worth
            // timing.
            auto duration = [&] {
                metric(*service, "tarvex.ocsp.fetch_duration_seconds", "s",
                       "Time to fetch OCSP response", observability::InstrumentKind::histogram(),
                       elapsed, {{"tarvex.host", host}});
            };
            // The cached answer is left in place, so a failed refresh does not stop stapling while
            // that answer still runs.
            if (auto* error = std::get_if<Error>(&outcome)) {
                const std::string text = error->full_message();
                log(*service, observability::log_level::Warn, "OCSP fetch failed",
                    "OCSP fetch failed for " + label + ": " + text,
                    {{"tarvex.ocsp.cert.subject", label}, {"error.message", text}});
                count_fetch(*service, "error", host);
                duration();
                // The backoff is 100 to 500 s at random, so certificates that failed together do
                // not all return together. An answer about to end shortens it.
                schedule[key] = retry_after_failure(
                    pass_time, cached_expiry(*service, key),
                    std::chrono::seconds(100) +
                        std::chrono::seconds(std::uniform_int_distribution<int>(0, 400)(random)));
                continue;
            }
            auto& result = std::get<OcspFetchResult>(outcome);
            // A missing status and an explicit unknown from the responder share one label.
            const observability::FixedText status =
                !result.cert_status                              ? "unknown"
                : *result.cert_status == CertStatusKind::Good    ? "good"
                : *result.cert_status == CertStatusKind::Revoked ? "revoked"
                                                                 : "unknown";
            const std::int64_t next_seconds =
                std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(
                                              result.refresh_at.time_since_epoch())
                                              .count());
            const auto san = primary_san(found->second.chain.front());
            std::vector<Attribute> attributes{{"tarvex.ocsp.cert.subject", label},
                                              {"tarvex.ocsp.next_update", next_seconds},
                                              {"tarvex.ocsp.cert.status", status}};
            if (san)
                attributes.push_back({"tarvex.ocsp.cert.primary_san", *san});
            // A revoked certificate goes on being served, with the answer that says so
            // stapled: the operator has to hear of it.
            const bool revoked = result.cert_status == CertStatusKind::Revoked;
            log(*service, revoked ? observability::log_level::Warn : observability::log_level::Info,
                "OCSP response cached",
                "OCSP response cached for " + label + (san ? " (" + *san + ")" : "") +
                    ", valid until " + utc_text(result.refresh_at) +
                    (revoked ? "; the responder reports the certificate revoked" : ""),
                std::move(attributes));
            count_fetch(*service, "success", host, status);
            duration();
            CachedResponse cached;
            // The bytes are held through a shared pointer, so a handshake that picked them up can
            // finish with them after a refresh has replaced the entry.
            cached.der = std::make_shared<const tls::DerBytes>(std::move(result.response_der));
            if (result.expires_at)
                cached.expires_at = std::chrono::duration_cast<std::chrono::seconds>(
                                        result.expires_at->time_since_epoch())
                                        .count();
            {
                std::unique_lock guard(service->responses_lock);
                service->responses[key] = std::move(cached);
            }
            // A fresh answer with days left keeps its own refresh time. If the responder still
            // hands out an old answer with 10 hours left, whose refresh time is already past, the
            // gap of 60 s applies; without it the next pass would ask again immediately.
            schedule[key] = std::max(result.refresh_at,
                                     pass_time + least_refresh_gap(pass_time, result.expires_at));
        }

        std::uint64_t with_stapling = 0;
        {
            std::shared_lock guard(service->responses_lock);
            // Skipped certificates have an entry without a value and are not counted.
            for (const auto& [key, value] : service->responses)
                with_stapling += value.has_value() ? 1 : 0;
        }
        metric(*service, "tarvex.ocsp.cached_certificates", "{certificate}",
               "Number of certificates in OCSP cache", observability::InstrumentKind::gauge(),
               std::uint64_t{certificates.size()});
        metric(*service, "tarvex.ocsp.certificates_with_stapling", "{certificate}",
               "Number of certificates with valid OCSP stapling",
               observability::InstrumentKind::gauge(), with_stapling);

        // Wait for new work or the idle minute; a refresh due sooner than that wakes earlier.
        auto wait = std::chrono::steady_clock::duration(std::chrono::seconds(60));
        const SystemTime now = std::chrono::system_clock::now();
        for (const auto& [key, at] : schedule)
            wait = std::min<std::chrono::steady_clock::duration>(
                wait,
                std::max<std::chrono::system_clock::duration>(at - now, std::chrono::seconds(0)));
        // A chain queued during the pass set the flag; its cancel may have come before the
        // wait began, and would then be lost.
        if (woken->load())
            continue;
        timer->expires_after(wait);
        // A cancel is the normal way to be woken. as_tuple returns it as a value where the plain
        // form would throw and end the task; timeout and cancel both lead to the next pass, so the
        // result is not looked at.
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// The last stop for exceptions: they are logged and not passed on to whoever spawned the
// coroutine. The task is not started again here.
asio::awaitable<void> ocsp_background_task(std::shared_ptr<OcspService> service) {
    try {
        co_await run_task(service);
    } catch (const std::exception& e) {
        core::log_message(core::LogLevel::Error,
                          std::string("OCSP background task ended: ") + e.what());
    }
}

}  // namespace tarvex::ocsp_stapler
