/*
 * Probes backends in the background and turns the outcomes into the healthy flags of a shared
 * health map. A request calls ensure_health_checks, which spawns one run_health_checks coroutine
 * per configuration key on a strand and registers it in a process-wide table. That coroutine
 * resolves its upstreams, runs the due backends through probe_backend side by side, waits for them
 * and passes the results to record_probe_results, which applies the pass and fail thresholds and
 * emits logs and metrics. abort_health_checks empties the table and cancels the coroutines, and a
 * generation counter tells each thread that what it remembers of running tasks is out of date.
 */
#include "modules/http-proxy/selection/health_checks.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "http-client/client.hpp"
#include "modules/http-proxy/selection/dns_resolution.hpp"
#include "modules/http-proxy/selection/forward.hpp"
#include "modules/http-proxy/selection/upstream_metrics.hpp"

namespace tarvex::http_proxy::selection {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The body read for `body_match` stops here.
constexpr std::size_t probe_body_limit = 1 << 20;

// Copies well-formed sequences through and puts U+FFFD in place of each byte that does not start
// one, so that a body with stray bytes can still be searched for the text of `body_match`.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so 2 bytes;
        // 0xE2 >> 4 is 14, so 3; 0xF0 >> 3 is 30, so 4. A continuation byte such as 0x80 fits none
        // of these and gets 0, which the check below rejects.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        // A sequence cut off by the end of the input fails here, before the loop could read past
        // the end.
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            // Moving on by one byte, not by `len`, keeps a valid character that follows a broken
            // lead byte: C3 28 becomes U+FFFD and then "(".
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

// Setting bit 0x20 lowers an ASCII letter ('G' 0x47 becomes 0x67), so "GET", "get" and "Get" all
// match.
bool is_get(std::string_view method) {
    return method.size() == 3 && (method[0] | 0x20) == 'g' && (method[1] | 0x20) == 'e' &&
           (method[2] | 0x20) == 't';
}

// Builds and sends one metric event. It sets no exemplar context, because a background probe
// belongs to no request trace.
void emit_metric(const obs::SharedObservabilityEmitter& emitter, obs::FixedText name,
                 obs::FixedText unit, obs::FixedText description, obs::InstrumentKind kind,
                 obs::MetricValue value, std::vector<obs::Attribute> attributes) {
    obs::MetricEvent event;
    event.name = name;
    event.unit = unit;
    event.description = description;
    event.instrument = std::move(kind);
    event.value = value;
    event.attributes = std::move(attributes);
    obs::emit_event(emitter, std::move(event));
}

// What an abort needs to stop one coroutine. The signal is not thread-safe, so it is emitted on
// the strand the coroutine runs on.
struct Task {
    std::shared_ptr<asio::cancellation_signal> signal;
    asio::strand<asio::any_io_executor> strand;
};

// Running tasks by configuration identity. `mutex` guards `tasks`; `generation` is also read
// without it, on the fast path of ensure_health_checks.
struct TaskTable {
    std::mutex mutex;
    std::unordered_map<const void*, Task> tasks;
    // Moves on at every abort: what a thread remembers of the table holds until then.
    std::atomic<std::uint64_t> generation{0};
};

// The configurations this thread has seen running their task in the current generation, so that
// a request of every worker does not take the table's lock only to find it there again.
struct KnownTasks {
    static constexpr std::size_t size = 4;
    std::array<const void*, size> keys{};
    std::uint64_t generation = 0;
    std::size_t next = 0;

    // A generation other than the remembered one empties the whole memory and answers false, which
    // sends the caller to the table. Call it before `add`, since this is where `generation` is
    // brought up to date.
    bool contains(const void* key, std::uint64_t now) {
        if (generation != now) {
            keys.fill(nullptr);
            generation = now;
            next = 0;
            return false;
        }
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    }
    // Overwrites the slots in turn: with four slots, the fifth key added takes the place of the
    // first. A key pushed out costs its next request one locked lookup.
    void add(const void* key) {
        keys[next] = key;
        next = (next + 1) % size;
    }
};

// Allocated once and not destroyed, so threads that still run while the process shuts down find a
// live table.
TaskTable& task_table() {
    static auto* t = new TaskTable();
    return *t;
}

struct Monitored {
    UpstreamDefinition definition;
};

// The body of one task, looping until it is cancelled. Each pass resolves the upstreams, probes
// the backends whose interval has run out, judges the results and sleeps until the next backend is
// due. The parameters are taken by value because the coroutine outlives the request that started
// it.
asio::awaitable<void> run_health_checks(std::vector<UpstreamDefinition> definitions,
                                        obs::SharedObservabilityEmitter emitter,
                                        http_client::SharedCertificateList ca, bool resolved_ip) {
    // Not changed after this loop, so the `definition` pointers in the jobs and the `settings`
    // pointers in the groups stay valid.
    std::vector<UpstreamDefinition> monitored;
    for (auto& d : definitions)
        if (d.active_check.enabled)
            monitored.push_back(std::move(d));
    for (const auto& d : monitored) {
        const std::string description = health_check_description(d);
        std::vector<obs::Attribute> attributes;
        attributes.push_back({"tarvex.proxy.health.address", description});
        attributes.push_back({"tarvex.proxy.health.method", d.active_check.method});
        attributes.push_back({"tarvex.proxy.health.uri", d.active_check.uri});
        emit_proxy_log(emitter, obs::log_level::Debug,
                       fmt::format("Initializing health check for upstream {}: {} {}", description,
                                   d.active_check.method, d.active_check.uri),
                       "Initializing health check", std::move(attributes), std::nullopt);
    }
    auto executor = co_await asio::this_coro::executor;
    // Start of the latest probe by backend identity. It lives as long as the task, so a backend
    // that resolves again in a later pass keeps its rhythm.
    std::unordered_map<std::string, Clock::time_point> last_probe;
    HealthMap& health = selection_state().health;
    for (;;) {
        const auto now = Clock::now();
        // The longest sleep. It also bounds how long a pass that found nothing due waits before it
        // resolves the upstreams again.
        auto wake = now + std::chrono::seconds(60);
        struct Job {
            const UpstreamDefinition* definition;
            SharedBackend backend;
        };
        std::vector<Job> jobs;
        for (const auto& d : monitored) {
            asio::steady_timer limit(executor);
            limit.expires_after(std::chrono::seconds(5));
            // Whichever finishes first cancels the other; index 1 means the timer won. The
            // upstreams are resolved one after another, so each slow one can delay the pass by up
            // to 5 s.
            auto raced = co_await (resolve_upstream(d) || limit.async_wait(asio::use_awaitable));
            if (raced.index() == 1) {
                const bool srv = d.srv_name.has_value();
                const std::string address = srv ? *d.srv_name : d.url;
                std::vector<obs::Attribute> attributes;
                attributes.push_back({"tarvex.proxy.health_upstream_address", address});
                attributes.push_back(
                    {"tarvex.proxy.health_upstream_type", obs::FixedText(srv ? "srv" : "static")});
                emit_proxy_log(emitter, obs::log_level::Warn,
                               fmt::format("Timeout (5s) while resolving {} upstream {}",
                                           srv ? "srv" : "static", address),
                               "Timeout while resolving upstream", std::move(attributes),
                               std::nullopt);
                // The upstream sits out this pass; its backends keep the health they had.
                continue;
            }
            for (auto& b : std::get<0>(raced)) {
                const auto interval =
                    std::chrono::duration_cast<Clock::duration>(d.active_check.interval);
                auto it = last_probe.find(b->identity);
                if (it != last_probe.end() && now - it->second < interval) {
                    // With an interval of 10 s and a probe 4 s ago, the backend is due 6 s from
                    // now. The earliest such time over all backends becomes `wake`.
                    const auto due = now + (interval - (now - it->second));
                    if (due < wake)
                        wake = due;
                    continue;
                }
                jobs.push_back({&d, std::move(b)});
                // Makes the sleep after this pass zero, so the loop goes round at once, finds the
                // new probe times and works out the real wake time from them.
                wake = now;
            }
        }
        if (!jobs.empty()) {
            // Probes of one cycle run together; results that share URL and socket path are
            // judged together.
            struct Group {
                const ActiveCheckSettings* settings;
                SharedBackend representative;
                std::vector<ProbeResult> results;
            };
            std::map<std::string, Group> groups;
            std::vector<std::string> order;
            std::vector<std::shared_ptr<std::optional<ProbeResult>>> slots;
            std::vector<std::shared_ptr<asio::steady_timer>> done;
            // A plain counter is enough: the probes complete on the same strand as this coroutine.
            // Counter, slots and timer are shared because probes still running after an abort use
            // them when this frame is gone.
            auto remaining = std::make_shared<std::size_t>(jobs.size());
            auto all_done = std::make_shared<asio::steady_timer>(executor);
            // Used as an event, not as a clock: it does not expire by itself, and the last probe
            // to complete cancels it to wake the wait below.
            all_done->expires_at(asio::steady_timer::time_point::max());
            for (const Job& job : jobs) {
                // Stamped with the start of the pass, so the interval runs from start to start and
                // does not grow by the probe's duration.
                last_probe[job.backend->identity] = now;
                auto slot = std::make_shared<std::optional<ProbeResult>>();
                slots.push_back(slot);
                asio::co_spawn(executor,
                               probe_backend(job.backend, job.definition->active_check,
                                             job.definition->client_identity, ca),
                               [slot, remaining, all_done](std::exception_ptr e, ProbeResult r) {
                                   // A probe that threw leaves its slot empty and is skipped
                                   // below, counting neither as a pass nor as a failure. The
                                   // counter must still go down, or the wait would not end.
                                   if (!e)
                                       *slot = std::move(r);
                                   if (--*remaining == 0)
                                       all_done->cancel();
                               });
            }
            boost::system::error_code ec;
            // The normal wake-up is itself a cancelled wait, so the error is redirected into `ec`
            // instead of being thrown.
            co_await all_done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // An abort ends the same wait early. Probes still outstanding tell the two cases
            // apart.
            if (*remaining != 0)
                co_return;  // aborted
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                if (!*slots[i])
                    continue;
                ProbeResult& r = **slots[i];
                // With resolved addresses in the metrics, each probe is judged alone so that its
                // events carry its own address; otherwise the addresses behind one URL are merged
                // into one group.
                if (resolved_ip) {
                    record_probe_results(r.backend, jobs[i].definition->active_check, {r}, health,
                                         emitter, true);
                    continue;
                }
                // The NUL keeps URL and path apart, and "\x01" stands for a missing path, so that
                // no path and an empty path give different keys.
                const std::string key =
                    r.backend->url + '\0' + r.backend->unix_path.value_or(std::string("\x01"));
                // The first job of a key supplies the settings and the representative for the
                // whole group. The backend is copied here, before `r` is moved into the results.
                auto [it, inserted] = groups.try_emplace(
                    key, Group{&jobs[i].definition->active_check, r.backend, {}});
                if (inserted)
                    order.push_back(key);
                it->second.results.push_back(std::move(r));
            }
            // Follows the order in which the keys were first seen, where the map itself would sort
            // them.
            for (const std::string& key : order) {
                Group& g = groups.at(key);
                record_probe_results(g.representative, *g.settings, g.results, health, emitter,
                                     false);
            }
        }
        const auto wait = wake > now ? wake - now : Clock::duration::zero();
        asio::steady_timer sleep(executor);
        sleep.expires_after(wait);
        // An abort during the sleep makes this throw, which ends the coroutine; the completion
        // handler ignores the exception.
        co_await sleep.async_wait(asio::use_awaitable);
    }
}

}  // namespace

// Both ends of a range count: {200, 204} accepts 200 and 204 but not 205. A range without exactly
// two numbers matches nothing, nor does an empty list.
bool status_matches(const ExpectedStatus& rule, std::uint16_t s) {
    switch (rule.kind) {
        case ExpectedStatus::Kind::Any2xx:
            return s >= 200 && s <= 299;
        case ExpectedStatus::Kind::Any2xxOr3xx:
            return s >= 200 && s <= 399;
        case ExpectedStatus::Kind::Exact:
        case ExpectedStatus::Kind::List:
            return std::find(rule.statuses.begin(), rule.statuses.end(), s) != rule.statuses.end();
        case ExpectedStatus::Kind::Range:
            return rule.statuses.size() == 2 && s >= rule.statuses[0] && s <= rule.statuses[1];
    }
    return false;
}

std::string_view status_rule_label(const ExpectedStatus& rule) {
    switch (rule.kind) {
        case ExpectedStatus::Kind::Any2xx:
            return "2xx";
        case ExpectedStatus::Kind::Any2xxOr3xx:
            return "2xx/3xx";
        default:
            return "custom";
    }
}

// Updates the entry of each result's backend first, then emits one set of metrics for the whole
// group under the representative's attributes.
void record_probe_results(const SharedBackend& representative, const ActiveCheckSettings& s,
                          const std::vector<ProbeResult>& results, HealthMap& health,
                          const obs::SharedObservabilityEmitter& emitter, bool resolved_ip) {
    const auto stamp = std::chrono::system_clock::now();
    std::uint64_t successes = 0;
    std::uint64_t failures = 0;
    double total_seconds = 0;
    for (const ProbeResult& r : results) {
        total_seconds += std::chrono::duration<double>(r.duration).count();
        auto entry = health.entry(*r.backend);
        // Keeps counters, flag and last-result fields of one entry in step. Selection reads
        // `healthy` without this mutex, which is why the flag is atomic.
        std::lock_guard lock(entry->mutex);
        // A probe without a status, such as a timed-out one, fails here. Next come the threshold,
        // where a duration equal to it still passes, and the body match, where a missing body
        // fails.
        bool ok = r.status && status_matches(s.expect_status, *r.status);
        if (ok && s.response_time_threshold && r.duration > *s.response_time_threshold)
            ok = false;
        if (ok && s.body_match && is_get(s.method))
            ok = r.body && utf8_lossy(*r.body).find(*s.body_match) != std::string::npos;
        auto fields = backend_log_fields(*r.backend);
        if (ok) {
            if (entry->healthy.load()) {
                entry->consecutive_successes.store(0);
                // Consecutive means consecutive: a pass ends a run of failures.
                entry->consecutive_failures.store(0);
            } else {
                // With `consecutive_passes` 2, the first pass gives n = 1 and changes nothing; the
                // second gives 2, sets the backend healthy and clears both counters.
                const std::uint64_t n = entry->consecutive_successes.fetch_add(1) + 1;
                if (n >= s.consecutive_passes) {
                    entry->healthy.store(true);
                    entry->consecutive_successes.store(0);
                    entry->consecutive_failures.store(0);
                    emit_proxy_log(
                        emitter, obs::log_level::Info,
                        fmt::format("Upstream {} recovered after {} consecutive successes",
                                    fields.display, s.consecutive_passes),
                        "Upstream recovered", std::move(fields.attributes), std::nullopt);
                }
            }
            entry->last_success = stamp;
            entry->last_status = r.status;
            entry->last_error.reset();
            ++successes;
        } else {
            // With `consecutive_fails` 3, fail, fail, pass, fail counts 1, 2, 0, 1 and the backend
            // stays healthy. Once unhealthy, further failures raise the count but are not logged
            // again.
            const std::uint64_t n = entry->consecutive_failures.fetch_add(1) + 1;
            entry->consecutive_successes.store(0);
            if (entry->healthy.load() && n >= s.consecutive_fails) {
                entry->healthy.store(false);
                const std::string reason =
                    r.error ? *r.error
                            : fmt::format("Status {} (expected {})", r.status.value_or(0),
                                          status_rule_label(s.expect_status));
                emit_proxy_log(emitter, obs::log_level::Warn,
                               fmt::format("Upstream {} marked unhealthy: {} ({}/{})",
                                           fields.display, reason, n, s.consecutive_fails),
                               "Upstream marked unhealthy", std::move(fields.attributes),
                               std::nullopt);
            }
            entry->last_failure = stamp;
            entry->last_error = r.error;
            ++failures;
        }
    }
    // Comes after the health updates, which must happen with or without a sink. The check for
    // empty results also protects the division below.
    if (!emitter || emitter->sinks().empty() || results.empty())
        return;
    // Builds a new list per call, because each event takes ownership of its own.
    auto attributes = [&] { return backend_attributes(*representative, resolved_ip); };
    // The mean over the group, failed probes included: 0.2 s and 0.4 s report 0.3.
    emit_metric(emitter, "tarvex.proxy.health.duration", "s",
                "Duration of active health check probe.", obs::InstrumentKind::histogram(),
                total_seconds / static_cast<double>(results.size()), attributes());
    if (successes > 0 && failures == 0) {
        emit_metric(emitter, "tarvex.proxy.health.success", "{probe}",
                    "Successful active health check probes.", obs::InstrumentKind::counter(),
                    std::uint64_t{1}, attributes());
    } else if (successes > 0) {
        // Three passes out of four report 0.75.
        emit_metric(emitter, "tarvex.proxy.health.partial_success", "{probe}",
                    "Partially successful active health check probes (percentage of successes in "
                    "0.0-1.0 scale).",
                    obs::InstrumentKind::gauge(),
                    static_cast<double>(successes) / static_cast<double>(successes + failures),
                    attributes());
    } else {
        emit_metric(emitter, "tarvex.proxy.health.failure", "{probe}",
                    "Failed active health check probes.", obs::InstrumentKind::counter(),
                    std::uint64_t{1}, attributes());
        // Emitted for a group without a single pass, whether or not the failure threshold has been
        // reached.
        record_backend_unhealthy(emitter, *representative, resolved_ip, std::nullopt, "active");
    }
}

std::string probe_url(const UpstreamBackend& backend, const std::string& uri) {
    std::string url = backend.url;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url + uri;
}

// Takes its arguments by value: the coroutine may go on after the task that spawned it has been
// aborted. A failed fetch is reported through `error` with no status set, not thrown.
asio::awaitable<ProbeResult> probe_backend(SharedBackend backend, ActiveCheckSettings s,
                                           http_client::SharedClientIdentity identity,
                                           http_client::SharedCertificateList ca) {
    const auto start = std::chrono::system_clock::now();
    ProbeResult result;
    result.backend = backend;
    http_client::FetchRequest request;
    // Whatever is not exactly "HEAD" is sent as GET.
    request.method = s.method == "HEAD" ? "HEAD" : "GET";
    request.url = probe_url(*backend, s.uri);
    if (request.url.find("://") == std::string::npos)
        request.url = "http://" + request.url;
    request.headers.append("user-agent", "Tarvex");
    request.headers.append("connection", "close");
    request.resolved = backend->resolved_addr;
    // HTTP/2 only where ALPN offers it: plain TCP speaks HTTP/1.1.
    request.tls.http2 = request.url.starts_with("https://");
    request.tls.http2_only = false;
    request.tls.no_verification = s.no_verification;
    request.tls.client_identity = std::move(identity);
    request.tls.ca = std::move(ca);
    // The connect phase and the whole request each get the full configured timeout.
    request.connect_timeout = std::chrono::duration_cast<Clock::duration>(s.timeout);
    request.timeout = std::chrono::duration_cast<Clock::duration>(s.timeout);
    // 1 MiB when the body will be searched, 16 MiB otherwise.
    request.max_response_body = s.body_match && is_get(s.method) ? probe_body_limit : 16 << 20;
    request.reuse = false;
    auto fetched = co_await http_client::fetch(std::move(request));
    if (!fetched) {
        const auto& e = fetched.error();
        if (e.kind() == http_client::UpstreamError::Kind::InvalidUpstreamUrl)
            result.error = "Invalid URL: " + e.message();
        else if (e.kind() == http_client::UpstreamError::Kind::Timeout)
            result.error = "Request timeout";
        else
            result.error = "Request error: " + e.display();
    } else {
        result.status = fetched->status;
        if (s.body_match && is_get(s.method))
            result.body = std::move(fetched->body);
    }
    const auto end = std::chrono::system_clock::now();
    // The system clock can be set back during a probe. The duration then becomes the timeout in
    // whole seconds plus one, 6 s for a timeout of 5 s, which exceeds any response time threshold
    // up to the timeout.
    result.duration = end >= start
                          ? std::chrono::duration_cast<std::chrono::nanoseconds>(end - start)
                          : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::duration_cast<std::chrono::seconds>(s.timeout) +
                                std::chrono::seconds(1));
    co_return result;
}

// The first match wins: an SRV name goes before a socket path, and both before the choice between
// static and DNS.
std::string health_check_description(const UpstreamDefinition& d) {
    if (d.srv_name)
        return "SRV(" + *d.srv_name + ")";
    if (d.unix_path)
        return "StaticUnix(" + *d.unix_path + " => " + d.url + ")";
    if (d.logical_dns || is_local_upstream_host(d.url))
        return "Static(" + d.url + ")";
    return "StrictDns(" + d.url + ")";
}

// Called on the request path, so it goes from cheap to costly: this thread's memory, the table
// under its lock, a scan of the upstreams, and last the spawn.
void ensure_health_checks(const ProxySettings& settings,
                          const obs::SharedObservabilityEmitter& emitter) {
    TaskTable& table = task_table();
    const void* key = settings.configuration_identity;
    thread_local KnownTasks known;
    // Read before the table is looked at. If an abort comes in between, the key is remembered
    // under the old generation and dropped at the next call.
    const std::uint64_t generation = table.generation.load(std::memory_order_acquire);
    if (known.contains(key, generation))
        return;
    {
        std::lock_guard lock(table.mutex);
        if (table.tasks.contains(key)) {
            known.add(key);
            return;
        }
    }
    // A configuration without checks is remembered too: its upstreams stay as they are for the
    // generation, and asking the process-wide table on each of its requests would move the
    // table's lock between the workers' cores.
    if (std::none_of(settings.upstreams.begin(), settings.upstreams.end(),
                     [](const UpstreamDefinition& d) { return d.active_check.enabled; })) {
        known.add(key);
        return;
    }
    auto executor = selection_background_executor();
    // Nothing is remembered here, so a later request tries again.
    if (!executor) {
        core::log_message(
            core::LogLevel::Warn,
            "Health check task not spawned \u2014 secondary runtime not yet available");
        return;
    }
    // Another thread may have started the task since the first lookup. Holding the lock from this
    // second check through the insertion keeps it to one task per key and lets no abort fall
    // between spawn and registration.
    std::lock_guard lock(table.mutex);
    if (table.tasks.contains(key)) {
        known.add(key);
        return;
    }
    Task task{std::make_shared<asio::cancellation_signal>(), asio::make_strand(*executor)};
    // The task's frames hold the signal's slot until the last of them is gone, after an abort
    // too: the signal is let go only on the strand, once the task has finished.
    asio::co_spawn(
        task.strand,
        run_health_checks(settings.upstreams, emitter, settings.ca, settings.metrics_resolved_ip),
        asio::bind_cancellation_slot(
            task.signal->slot(),
            [signal = task.signal, strand = task.strand](std::exception_ptr) mutable {
                asio::post(strand, [signal = std::move(signal)] {});
            }));
    table.tasks.emplace(key, std::move(task));
    known.add(key);
}

// Returns without waiting: the tasks end later, on their strands. Requests that come after the
// swap may start new ones for the same configurations.
void abort_health_checks() {
    TaskTable& table = task_table();
    std::unordered_map<const void*, Task> tasks;
    {
        std::lock_guard lock(table.mutex);
        tasks.swap(table.tasks);
        // Raised under the same lock as the swap, so a thread that sees the new generation and
        // then takes the lock finds the old tasks gone.
        table.generation.fetch_add(1, std::memory_order_acq_rel);
    }
    for (auto& [key, task] : tasks)
        asio::post(task.strand,
                   [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
}

}  // namespace tarvex::http_proxy::selection
