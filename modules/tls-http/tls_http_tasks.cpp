/*
 * Keeps TLS certificates fetched over HTTP up to date from background coroutines. A polling task
 * fetches for one host, stores a changed key in that host's slot and sleeps. The on-demand handler
 * drains queued name and port pairs from the shared state, skips repeats, asks for approval where
 * configured, fetches, stores the key in the shared map by name and starts a refresh task for that
 * name. The slot and the map each have a lock of their own, held for a short lookup or store and
 * released before the next co_await.
 */
#include "modules/tls-http/tls_http_tasks.hpp"

#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "types/tls/certificates.hpp"
#include "types/tls/tls_metrics.hpp"

namespace tarvex::tls_http {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using observability::Attribute;
using observability::FixedText;

namespace {

// About 9.46e17 in nanoseconds, a tenth of what a signed 64-bit count holds, so adding it to the
// current time for a timer's deadline does not overflow.
constexpr auto kMaxWait = std::chrono::seconds(946080000);

// Applied to the intervals that are slept, while the next-refresh metric gets the configured
// interval as it is.
std::chrono::nanoseconds capped(std::chrono::nanoseconds interval) {
    return std::min<std::chrono::nanoseconds>(interval, kMaxWait);
}

// The event is built only when a sink would receive it. A null emitter is allowed and makes the
// call do nothing.
void metric(const observability::SharedObservabilityEmitter& emitter, FixedText name,
            FixedText unit, FixedText description, observability::InstrumentKind kind,
            observability::MetricValue value, std::vector<Attribute> attributes = {}) {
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

// Called after a changed certificate was stored by a polling or refresh cycle. A fetch that
// returns the leaf already served is not counted, nor is the first on-demand fetch of a name.
void count_refreshed(const observability::SharedObservabilityEmitter& emitter) {
    metric(emitter, "tarvex.tls_http.certificates_refreshed_total", "",
           "Total TLS certificate refresh outcomes from HTTP endpoint",
           observability::InstrumentKind::counter(), std::uint64_t{1},
           {{"status", FixedText("success")}});
}

// The cast to seconds truncates: an interval of 1500 ms is reported as 1.
void next_refresh(const observability::SharedObservabilityEmitter& emitter,
                  std::chrono::nanoseconds interval) {
    metric(emitter, "tarvex.tls_http.next_refresh_seconds", "s",
           "Seconds until next certificate refresh", observability::InstrumentKind::gauge(),
           std::int64_t{std::chrono::duration_cast<std::chrono::seconds>(interval).count()});
}

// Compares the first certificate of both chains and nothing else. A null key on either side counts
// as different, so the first fetch into an empty slot is stored.
bool same_leaf(const tls::SharedCertifiedKey& a, const tls::SharedCertifiedKey& b) {
    return a && b && !a->chain.empty() && !b->chain.empty() && a->chain.front() == b->chain.front();
}

// True when `stop` ended the wait.
asio::awaitable<bool> sleep_or_stop(std::chrono::nanoseconds duration,
                                    const std::shared_ptr<core::CancellationToken>& stop) {
    if (stop->is_cancelled())
        co_return true;
    // The timer runs on the executor of the awaiting coroutine, so the wait takes up no thread.
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // The || operator cancels the wait that loses and returns a variant whose index names the
    // winner: 0 for the timer, 1 for the stop. as_tuple delivers a cancelled wait as an error
    // value, where a plain use_awaitable would throw.
    auto result = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                            stop->async_wait(asio::as_tuple(asio::use_awaitable)));
    // The token is read again because it can be cancelled just as the timer wins.
    co_return result.index() == 1 || stop->is_cancelled();
}

// Copies the pointer under the lock, so the caller can keep the emitter across a co_await without
// holding the lock.
observability::SharedObservabilityEmitter newest_emitter(TlsHttpOnDemandState& state) {
    std::lock_guard guard(state.emitter_lock);
    return state.emitter;
}

// Logs only. Polling uses a reporter of its own that also keeps the latest message in the host's
// status slot.
StatusReporter plain_reporter(observability::SharedObservabilityEmitter emitter) {
    return [emitter](std::uint8_t level, std::string_view summary, std::string message,
                     std::vector<Attribute> fields) {
        emit_tls_http_log(emitter, level, summary, std::move(message), std::move(fields));
    };
}

}  // namespace

// Fetches first and sleeps afterwards, so a new generation gets its certificate at once. A failed
// fetch leaves the served key in place and is tried again after the normal interval.
asio::awaitable<void> tls_http_poll(PollRequest request,
                                    std::shared_ptr<core::CancellationToken> stop,
                                    observability::SharedObservabilityEmitter emitter) {
    if (stop->is_cancelled() || request.certified_key.expired())
        co_return;
    // Shared ownership: the reporter captures this pointer and writes to the slot during fetches,
    // whatever happens to the request.
    std::shared_ptr<StatusSlot> status = request.last_status;
    StatusReporter report = [emitter, status](std::uint8_t level, std::string_view summary,
                                              std::string message, std::vector<Attribute> fields) {
        {
            std::unique_lock guard(status->lock);
            // Copied, not moved, because the log call below still needs the message.
            status->text = message;
        }
        emit_tls_http_log(emitter, level, summary, std::move(message), std::move(fields));
    };
    report(observability::log_level::Info, "TLS-HTTP polling started",
           "TLS-HTTP certificate polling started for " + request.config.url,
           {{"tarvex.tls_http.url", request.config.url}});
    // One client configuration for every cycle of this task.
    const http_client::TlsClientOptions tls = endpoint_tls_options(request.config.no_verification);
    const auto interval = capped(request.config.refresh_interval);
    for (;;) {
        // Races the fetch against the stop, so that cancelling the generation also abandons a
        // request in flight instead of waiting for the endpoint.
        auto outcome = co_await (
            fetch_tls_http_certificate(request.config, request.host, tls, emitter, report) ||
            stop->async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 1 || stop->is_cancelled())
            co_return;
        // The task holds the slot weakly. It is locked only after the fetch, since the host may
        // have been removed while the request ran.
        auto slot = request.certified_key.lock();
        if (!slot)
            co_return;
        tls::SharedCertifiedKey fresh = std::get<0>(std::move(outcome));
        if (fresh) {
            tls::SharedCertifiedKey current;
            {
                std::shared_lock guard(slot->lock);
                // The key is copied out so that the comparison runs without the lock.
                current = slot->served.key;
            }
            if (!same_leaf(current, fresh)) {
                tls::record_certificate_not_after(emitter, "http", request.host,
                                                  fresh->chain.front());
                // The dated key is built before the exclusive lock is taken, so readers of the
                // slot wait for a move and not for the work in DatedKey::of.
                auto dated = DatedKey::of(fresh);
                {
                    std::unique_lock guard(slot->lock);
                    slot->served = std::move(dated);
                }
                report(observability::log_level::Info, "TLS-HTTP certificate refreshed",
                       "TLS certificate refreshed successfully from HTTP endpoint",
                       {{"tarvex.tls_http.host", request.host}});
                count_refreshed(emitter);
            }
            next_refresh(emitter, request.config.refresh_interval);
        }
        // Gives up the strong reference before sleeping. Held through the sleep, it would keep a
        // removed host's slot alive and the task would never see it expire.
        slot.reset();
        if (co_await sleep_or_stop(interval, stop))
            co_return;
    }
}

// Sleeps before its first fetch because the on-demand handler has just stored a certificate for
// this name. The arguments are taken by value since the coroutine is spawned detached and outlives
// the caller's variables. The loop has no exit of its own.
asio::awaitable<void> refresh_on_demand_host(std::string name, TlsHttpConfig config,
                                             std::shared_ptr<TlsHttpOnDemandState> state) {
    // A token nobody cancels, which lets sleep_or_stop serve as a plain sleep here.
    auto never = core::CancellationToken::create();
    const auto interval = capped(config.refresh_interval);
    const http_client::TlsClientOptions tls = endpoint_tls_options(config.no_verification);
    for (;;) {
        (void)co_await sleep_or_stop(interval, never);
        // Taken anew after each sleep, so that a replaced emitter is picked up in the next cycle.
        auto emitter = newest_emitter(*state);
        auto fresh = co_await fetch_tls_http_certificate(config, name, tls, emitter,
                                                         plain_reporter(emitter));
        if (fresh) {
            bool unchanged = false;
            {
                std::shared_lock guard(state->sni_cert_lock);
                auto it = state->certificates.find(name);
                unchanged = it != state->certificates.end() && same_leaf(it->second.key, fresh);
            }
            if (!unchanged) {
                tls::record_certificate_not_after(emitter, "http", name, fresh->chain.front());
                {
                    std::unique_lock guard(state->sni_cert_lock);
                    state->certificates[name] = DatedKey::of(fresh);
                }
                emit_tls_http_log(
                    emitter, observability::log_level::Info, "TLS-HTTP certificate refreshed",
                    "TLS certificate refreshed successfully from HTTP endpoint for " + name,
                    {{"tarvex.tls_http.host", name}});
                count_refreshed(emitter);
            }
        }
        next_refresh(emitter, config.refresh_interval);
    }
}

// Handles requests one after another: approval and fetch are awaited inside the loop, so a slow
// endpoint delays the names queued behind it.
asio::awaitable<void> run_on_demand_handler(std::shared_ptr<TlsHttpOnDemandState> state) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor);
    auto woken = std::make_shared<std::atomic<bool>>(false);
    // Only the first wake since the last drain posts a cancel; later ones find the flag set. The
    // cancel is posted because a steady_timer must not be used from two threads at once. The
    // captured shared pointers keep timer and flag alive for as long as the waker exists.
    state->set_waker([timer, woken, executor] {
        if (!woken->exchange(true))
            asio::post(executor, [timer] { timer->cancel(); });
    });
    struct PairHash {
        std::size_t operator()(const std::pair<std::string, std::uint16_t>& p) const noexcept {
            // Multiplying by an odd constant maps different ports to different values, so one name
            // on ports 443 and 8443 gives two different hashes.
            return std::hash<std::string>{}(p.first) ^
                   (std::size_t{p.second} * 0x9e3779b97f4a7c15ULL);
        }
    };
    std::unordered_set<std::pair<std::string, std::uint16_t>, PairHash> seen;
    std::uint64_t epoch = state->epoch.load();
    // Unlike the seen set, this one is not cleared when the epoch changes, because the refresh
    // tasks already running carry on.
    std::unordered_set<std::string> refreshing;
    auto last_limit_warning = std::chrono::steady_clock::time_point::min();
    for (;;) {
        // Cleared before the queue is drained. In the opposite order, a request arriving between
        // the two steps would have its wake erased and would wait for the timer.
        woken->store(false);
        auto requests = state->take_requests();
        for (auto& [name, port] : requests) {
            // Checked for each request, as the epoch can move while an earlier one is awaited. A
            // new epoch forgets the seen pairs, so names that were denied or failed can be tried
            // again.
            if (const auto now_epoch = state->epoch.load(); now_epoch != epoch) {
                epoch = now_epoch;
                seen.clear();
            }
            auto emitter = newest_emitter(*state);
            auto key = std::make_pair(name, port);
            if (seen.find(key) != seen.end())
                continue;
            if (seen.size() >= TlsHttpOnDemandState::kMaxSeen) {
                const auto now = std::chrono::steady_clock::now();
                if (now - last_limit_warning >= std::chrono::minutes(1)) {
                    last_limit_warning = now;
                    emit_tls_http_log(
                        emitter, observability::log_level::Warn, "On-demand name limit reached",
                        fmt::format("On-demand certificate requests refused: {} server names were "
                                    "already requested",
                                    TlsHttpOnDemandState::kMaxSeen),
                        {{"tls.sni", name}});
                }
                continue;
            }
            // Recorded before approval and fetch, so a pair that is denied or fails is not tried
            // again within the same epoch.
            seen.insert(key);
            const std::int64_t port_value = port;
            emit_tls_http_log(
                emitter, observability::log_level::Info, "On-demand certificate requested",
                fmt::format("On-demand certificate requested for SNI {}:{}", name, port),
                {{"tls.sni", name}, {"tls.port", port_value}});
            metric(emitter, "tarvex.tls_http.on_demand_requests_total", "{request}",
                   "Total on-demand certificate requests", observability::InstrumentKind::counter(),
                   std::uint64_t{1});
            auto config = state->config_for_port(port);
            if (!config) {
                emit_tls_http_log(emitter, observability::log_level::Error,
                                  "On-demand config not found",
                                  fmt::format("No on-demand configuration found for port {}, "
                                              "request for {} ignored",
                                              port, name),
                                  {{"tls.sni", name}, {"tls.port", port_value}});
                continue;
            }
            if (config->config.on_demand_ask) {
                auto approval = co_await request_on_demand_approval(
                    *config->config.on_demand_ask, config->config.on_demand_ask_auth,
                    config->config.on_demand_ask_no_verification, name);
                // An ask endpoint that gives no usable answer counts as a refusal: nothing is
                // fetched without an explicit approval.
                if (!approval) {
                    const std::string text = approval.error().message();
                    emit_tls_http_log(emitter, observability::log_level::Error,
                                      "Ask endpoint error",
                                      "Error while determining if the TLS certificate can be "
                                      "issued for \"" +
                                          name + "\" hostname: " + text,
                                      {{"tls.sni", name}, {"error.message", text}});
                    continue;
                }
                if (*approval == Approval::Denied) {
                    emit_tls_http_log(
                        emitter, observability::log_level::Error, "Certificate issuance denied",
                        "The TLS certificate cannot be issued for \"" + name + "\" hostname",
                        {{"tls.sni", name}});
                    continue;
                }
            }
            auto fresh = co_await fetch_tls_http_certificate(
                config->config, name, endpoint_tls_options(config->config.no_verification), emitter,
                plain_reporter(emitter));
            if (!fresh)
                continue;
            tls::record_certificate_not_after(emitter, "http", name, fresh->chain.front());
            {
                std::unique_lock guard(state->sni_cert_lock);
                // The map is keyed by name alone. If a name is requested on ports 443 and 8443,
                // the later fetch replaces the earlier key.
                state->certificates[name] = DatedKey::of(fresh);
            }
            emit_tls_http_log(
                emitter, observability::log_level::Info, "On-demand certificate fetched",
                fmt::format("On-demand TLS certificate fetched for {}:{}", name, port),
                {{"tls.sni", name}, {"tls.port", port_value}});
            // One refresh task per name, whichever port fetched it.
            if (refreshing.insert(name).second)
                asio::co_spawn(executor, refresh_on_demand_host(name, config->config, state),
                               asio::detached);
        }
        // Reads and resets the counter in one step, so that a drop counted meanwhile goes into the
        // next warning and is not lost.
        if (const auto dropped = state->dropped.exchange(0); dropped > 0) {
            emit_tls_http_log(newest_emitter(*state), observability::log_level::Warn,
                              "On-demand request dropped",
                              fmt::format("{} on-demand certificate requests were dropped: "
                                          "the queue holds at most {}",
                                          dropped, TlsHttpOnDemandState::kMaxPending),
                              {});
        }
        // A request queued meanwhile set the flag; its cancel may have come before the wait.
        if (woken->load())
            continue;
        // The wait ends after 60 seconds even without a wake, and the queue is then drained
        // anyway.
        timer->expires_after(std::chrono::seconds(60));
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace tarvex::tls_http
