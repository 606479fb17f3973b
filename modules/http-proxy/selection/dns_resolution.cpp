/*
 * Turns strict-DNS and SRV upstream definitions into backend lists. A request first looks in the
 * cache for its key; a miss runs the lookup as a coroutine on a strand of the background executor,
 * and the answer is sorted, stored with its lifetime and returned. Once a request has been handed
 * a lookup, its way out goes through store() or fail() on that key. Strict-DNS results are
 * backends bound to an address, while SRV results are candidates that become backends for each
 * asking definition. The background executor and emitter must be set first; until then a miss
 * fails with a warning.
 */
#include "modules/http-proxy/selection/dns_resolution.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <ares.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "modules/http-proxy/selection/dns_answer.hpp"
#include "modules/http-proxy/selection/dns_cache.hpp"
#include "modules/http-proxy/selection/dns_lookup.hpp"
#include "modules/http-proxy/selection/forward.hpp"
#include "modules/http-proxy/selection/upstream_metrics.hpp"
#include "platform/system_dns.hpp"

namespace tarvex::http_proxy::selection {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Allocated once and never deleted, so a lookup or purge round still running while the process
// exits does not meet a destroyed cache. srv_cache() and background() are built the same way.
DnsCache<std::vector<SharedBackend>>& strict_dns_cache() {
    static auto* cache = new DnsCache<std::vector<SharedBackend>>();
    return *cache;
}
DnsCache<std::vector<SrvCandidate>>& srv_cache() {
    static auto* cache = new DnsCache<std::vector<SrvCandidate>>();
    return *cache;
}

namespace {

// The mutex guards the executor and the emitter, which requests read while a new generation may be
// writing them. The once flag keeps the purge task single however often the background is set.
struct Background {
    std::shared_mutex mutex;
    std::optional<asio::any_io_executor> executor;
    obs::SharedObservabilityEmitter emitter;
    std::once_flag purge_started;
};

Background& background() {
    static auto* b = new Background();
    return *b;
}

// Hands out copies made under the shared lock, so callers can log or spawn without holding it.
// Empty until an executor has been set; the emitter in the pair may still be null.
std::optional<std::pair<asio::any_io_executor, obs::SharedObservabilityEmitter>> background_now() {
    Background& b = background();
    std::shared_lock lock(b.mutex);
    if (!b.executor)
        return std::nullopt;
    return std::make_pair(*b.executor, b.emitter);
}

// Runs for the life of the executor. It waits before it works, so the first round comes a minute
// after the start, and each round purges the caches before it reports their size.
asio::awaitable<void> purge_task() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(60));
        co_await timer.async_wait(asio::use_awaitable);
        strict_dns_cache().purge();
        srv_cache().purge();
        // Per-backend state goes after ten idle minutes. Transient backends have their own idle
        // limit and also a cap on their number, so a name whose addresses keep changing cannot
        // grow the tables without bound between rounds.
        selection_state().sweep(std::chrono::minutes(10));
        selection_state().forget_transient(Clock::now(), transient_backend_idle,
                                           transient_backend_cap);
        if (auto bg = background_now())
            report_dns_cache_metrics(bg->second);
    }
}

// Addresses come and go with the answers: what is kept about one is forgotten once it is idle.
SharedBackend resolved_backend(UpstreamBackend b) {
    // The mark makes forward_to_upstream() list the backend through note_transient(), which is how
    // forget_transient() later finds it. It has to be set before make_backend() takes the value
    // over.
    b.transient = true;
    return make_backend(std::move(b));
}

// Joins the servers in the order given, so the same servers listed in another order make a
// different cache key, although the resolver behind them is kept per sorted list.
std::string servers_key(const std::vector<asio::ip::address>& servers) {
    std::string out;
    for (const auto& a : servers) {
        out += a.to_string();
        out += ',';
    }
    return out;
}

// The answer's validity: the smallest TTL of the records used, or the negative TTL of an empty
// answer (five seconds when the server gave none).
Clock::duration validity(const std::vector<const DnsRecord*>& used,
                         const std::vector<DnsAnswer>& answers) {
    // Records with TTLs of 300 and 60 give 60 seconds. Negative TTLs are looked at only when no
    // record was used, so an A answer with addresses is not cut short by an empty AAAA answer
    // beside it.
    std::optional<std::uint32_t> ttl;
    for (const DnsRecord* r : used)
        ttl = ttl ? std::min(*ttl, r->ttl) : r->ttl;
    if (!ttl) {
        for (const DnsAnswer& a : answers)
            if (a.negative_ttl)
                ttl = ttl ? std::min(*ttl, *a.negative_ttl) : *a.negative_ttl;
    }
    return std::chrono::seconds(ttl.value_or(5));
}

// Orders by URL, then socket path, then address, with a missing path or address first and IPv4
// before IPv6. Address bytes are compared as numbers: a first byte of 9 sorts before 10, which a
// comparison of the texts would reverse.
bool backend_less(const UpstreamBackend& a, const UpstreamBackend& b) {
    if (a.url != b.url)
        return a.url < b.url;
    // The two paths differ at this point, so at most one is missing. If it is a's, a comes first;
    // if it is b's, the result is false.
    if (a.unix_path != b.unix_path)
        return !a.unix_path || (b.unix_path && *a.unix_path < *b.unix_path);
    if (!a.resolved_addr || !b.resolved_addr)
        return !a.resolved_addr && b.resolved_addr;
    const auto& x = a.resolved_addr->address();
    const auto& y = b.resolved_addr->address();
    if (x.is_v4() != y.is_v4())
        return x.is_v4();
    if (x != y)
        return x.is_v4() ? x.to_v4().to_bytes() < y.to_v4().to_bytes()
                         : x.to_v6().to_bytes() < y.to_v6().to_bytes();
    return a.resolved_addr->port() < b.resolved_addr->port();
}

std::vector<obs::Attribute> dns_attributes(const std::string& name,
                                           std::optional<std::string> error = std::nullopt) {
    std::vector<obs::Attribute> out;
    out.reserve(2);
    out.emplace_back(obs::Attribute{"dns.name", obs::AttributeValue(std::in_place_index<0>, name)});
    if (error)
        out.emplace_back(obs::Attribute{
            "error.message", obs::AttributeValue(std::in_place_index<0>, std::move(*error))});
    return out;
}

void emit_event_log(const obs::SharedObservabilityEmitter& emitter, std::uint8_t level,
                    std::string message, obs::FixedText summary,
                    std::vector<obs::Attribute> attributes) {
    emit_proxy_log(emitter, level, std::move(message), summary, std::move(attributes),
                   std::nullopt);
}

// Builds the backends from the A and AAAA results of one lookup and files them under the key. One
// family that answered is enough: the lookup fails only when both did, and then the first error is
// the one logged.
std::vector<SharedBackend> strict_dns_result(
    const UpstreamDefinition& d, const StrictDnsUrl& url, const std::string& key,
    const obs::SharedObservabilityEmitter& emitter,
    std::vector<tl::expected<DnsAnswer, std::string>> results) {
    std::vector<DnsAnswer> answers;
    std::optional<std::string> error;
    for (auto& r : results) {
        if (r)
            answers.push_back(std::move(*r));
        else if (!error)
            error = r.error();
    }
    if (answers.empty()) {
        const std::string text = error.value_or("no answer");
        emit_event_log(emitter, obs::log_level::Debug,
                       fmt::format("No A/AAAA records for {}: {}", url.host, text),
                       "No A/AAAA records", dns_attributes(url.host, text));
        // A failed lookup is reported as a failure and not stored as an empty list, so it gets no
        // lifetime of its own here.
        strict_dns_cache().fail(key);
        return {};
    }
    // Holds pointers into the records inside `answers`, so that vector must not grow or be moved
    // from until validity() has read the TTLs.
    std::vector<const DnsRecord*> used;
    std::vector<UpstreamBackend> made;
    const std::string scheme = url.https ? "https" : "http";
    for (const DnsAnswer& a : answers)
        for (const DnsRecord& r : a.records) {
            // An answer may carry other records, such as the CNAMEs on the way to the address.
            // They are skipped before `used` is filled, so their TTLs do not shorten the lifetime.
            if (r.type != 1 && r.type != 28)
                continue;
            used.push_back(&r);
            UpstreamBackend b = backend_from_definition(d);
            // The URL keeps the host name and the address goes into resolved_addr alone, so
            // several addresses of one host give backends with the same URL.
            b.url = fmt::format("{}://{}:{}{}", scheme, url.host, url.port, url.path);
            b.unix_path.reset();
            b.resolved_addr =
                asio::ip::tcp::endpoint(std::get<asio::ip::address>(r.data), url.port);
            b.dns_status = DnsStatus::Resolved;
            made.push_back(std::move(b));
        }
    // An answer without addresses is not a failure: it is logged, then stored below as an empty
    // list that lasts for the negative TTL.
    if (made.empty())
        emit_event_log(emitter, obs::log_level::Debug, "No A/AAAA records for " + url.host,
                       "No A/AAAA records", dns_attributes(url.host));
    // Servers may rotate their records from answer to answer. Sorting gives the same addresses the
    // same positions each time, which matters because the selection works with indexes into this
    // list.
    std::stable_sort(made.begin(), made.end(), backend_less);
    std::vector<SharedBackend> list;
    for (auto& b : made)
        list.push_back(resolved_backend(std::move(b)));
    strict_dns_cache().store(key, list, validity(used, answers));
    return list;
}

// Expects exactly the one result that resolve_srv() asks for, and a definition whose srv_name is
// set; both are read without a check.
std::vector<SrvCandidate> srv_result(const UpstreamDefinition& d, const std::string& key,
                                     const obs::SharedObservabilityEmitter& emitter,
                                     std::vector<tl::expected<DnsAnswer, std::string>> results) {
    const std::string& name = *d.srv_name;
    if (!results.front()) {
        const std::string text = results.front().error();
        emit_event_log(emitter, obs::log_level::Warn,
                       fmt::format("SRV lookup failed for {}: {}", name, text), "SRV lookup failed",
                       dns_attributes(name, text));
        srv_cache().fail(key);
        return {};
    }
    // Wrapped in a vector because validity() takes one. The record pointers collected below point
    // into it, so it stays in place until the store.
    std::vector<DnsAnswer> answers;
    answers.push_back(std::move(*results.front()));
    std::vector<const DnsRecord*> used;
    std::vector<std::pair<UpstreamBackend, std::pair<std::uint16_t, std::uint16_t>>> made;
    for (const DnsRecord& r : answers.front().records) {
        if (r.type != 33)
            continue;
        used.push_back(&r);
        const auto& srv = std::get<SrvRecord>(r.data);
        std::string target = srv.target;
        // DNS writes a full name with a closing dot, so "a.example." becomes "a.example" before it
        // goes into the URL.
        while (!target.empty() && target.back() == '.')
            target.pop_back();
        UpstreamBackend b = backend_from_definition(d);
        b.url = fmt::format("http://{}:{}", target, srv.port);
        b.unix_path.reset();
        b.dns_status = DnsStatus::Resolved;
        // The record's priority and weight travel beside the backend instead of inside it, because
        // srv_backends() combines them with the numbers of whichever definition asks.
        made.emplace_back(std::move(b), std::make_pair(srv.priority, srv.weight));
    }
    std::stable_sort(made.begin(), made.end(),
                     [](const auto& x, const auto& y) { return backend_less(x.first, y.first); });
    std::vector<SrvCandidate> list;
    for (auto& [b, pw] : made)
        list.push_back(SrvCandidate{resolved_backend(std::move(b)), pw.first, pw.second});
    srv_cache().store(key, list, validity(used, answers));
    return list;
}

// A template because the two caches hold different value types. The key is failed here as well, so
// a lookup that could not start still ends for the cache.
template <typename Cache>
void no_resolver(const obs::SharedObservabilityEmitter& emitter, Cache& cache,
                 const std::string& key, bool strict) {
    const std::string text =
        strict ? "Failed to create DNS resolver for strict DNS" : "Failed to create DNS resolver";
    emit_event_log(emitter, obs::log_level::Warn, text, "Failed to create DNS resolver", {});
    cache.fail(key);
}

// Takes its arguments by value: they then live in the coroutine's frame, and the lookup, which
// runs on another executor, does not depend on the requesting coroutine's variables.
asio::awaitable<std::vector<SharedBackend>> resolve_strict_dns(
    UpstreamDefinition d, StrictDnsUrl url, std::string key,
    obs::SharedObservabilityEmitter emitter) {
    auto resolver = resolver_for_servers(d.dns_servers);
    if (!resolver) {
        no_resolver(emitter, strict_dns_cache(), key, true);
        co_return std::vector<SharedBackend>{};
    }
    std::vector<int> types{1, 28};
    // The local shared pointer keeps the resolver alive across this wait, since dns_lookup() gets
    // only a reference to it.
    auto results = co_await dns_lookup(*resolver, url.host, std::move(types));
    co_return strict_dns_result(d, url, key, emitter, std::move(results));
}

asio::awaitable<std::vector<SrvCandidate>> resolve_srv(UpstreamDefinition d, std::string key,
                                                       obs::SharedObservabilityEmitter emitter) {
    auto resolver = resolver_for_servers(d.dns_servers);
    if (!resolver) {
        no_resolver(emitter, srv_cache(), key, false);
        co_return std::vector<SrvCandidate>{};
    }
    // 33 is the SRV record type. One type asked means one result, which srv_result() reads from
    // the front.
    std::vector<int> types{33};
    auto results = co_await dns_lookup(*resolver, *d.srv_name, std::move(types));
    co_return srv_result(d, key, emitter, std::move(results));
}

// Cached backends as the asking definition makes them: the cache key holds neither the scheme,
// the path nor the settings, so another definition with the same host gets its own backends
// (made afresh from the cached addresses) instead of the filling definition's.
std::vector<SharedBackend> for_definition(std::vector<SharedBackend> cached,
                                          const UpstreamDefinition& d, const StrictDnsUrl& url) {
    if (cached.empty())
        return cached;
    const std::string expected =
        fmt::format("{}://{}:{}{}", url.https ? "https" : "http", url.host, url.port, url.path);
    // Compares what backend_from_definition() and the URL decide, not the address, which comes
    // from the cache in either case. A single mismatch makes the whole list again, so a result
    // never mixes two definitions' settings.
    auto same = [&](const UpstreamBackend& b) {
        return b.url == expected && b.limit == d.limit && b.idle_timeout == d.idle_timeout &&
               b.connection_timeout == d.connection_timeout &&
               b.client_identity == d.client_identity && b.weight == d.weight &&
               b.priority == d.priority;
    };
    if (std::all_of(cached.begin(), cached.end(), [&](const SharedBackend& b) { return same(*b); }))
        return cached;
    std::vector<SharedBackend> out;
    out.reserve(cached.size());
    for (const SharedBackend& c : cached) {
        UpstreamBackend b = backend_from_definition(d);
        b.url = expected;
        b.unix_path.reset();
        // The address and its DNS status are all that is carried over; the rest comes from the
        // asking definition. The cached entry itself stays as it was.
        b.resolved_addr = c->resolved_addr;
        b.dns_status = c->dns_status;
        out.push_back(resolved_backend(std::move(b)));
    }
    return out;
}

}  // namespace

std::optional<StrictDnsUrl> parse_strict_dns_url(std::string_view url) {
    StrictDnsUrl out;
    std::string_view rest;
    if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else if (url.starts_with("https://")) {
        rest = url.substr(8);
        out.https = true;
    } else {
        return std::nullopt;
    }
    // Without a slash the position is npos: the authority is then the whole rest and the path
    // stays empty.
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos)
        out.path = std::string(rest.substr(slash));
    std::optional<std::string_view> port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        out.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            port = authority.substr(close + 2);
    } else {
        const std::size_t colon = authority.rfind(':');
        if (colon == std::string_view::npos) {
            out.host = std::string(authority);
        } else {
            out.host = std::string(authority.substr(0, colon));
            port = authority.substr(colon + 1);
        }
    }
    // Set only now because the default depends on the scheme; an explicit port overwrites it
    // below.
    out.port = out.https ? 443 : 80;
    if (port) {
        std::string_view p = *port;
        if (p.starts_with('+'))
            p.remove_prefix(1);
        // Five digits at most keep the sum at 99999 or below, far from overflowing 32 bits.
        // "65536" passes this check and fails the range check after the loop, while "000080" is
        // refused for its length.
        if (p.empty() || p.size() > 5)
            return std::nullopt;
        std::uint32_t v = 0;
        for (char c : p) {
            if (c < '0' || c > '9')
                return std::nullopt;
            v = v * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (v > 65535)
            return std::nullopt;
        out.port = static_cast<std::uint16_t>(v);
    }
    return out;
}

// Returns an empty list for a bad URL, a failed lookup or a name without addresses, and the caller
// does not learn which. The definition is held by reference, so it must outlive the wait.
asio::awaitable<std::vector<SharedBackend>> resolve_strict_dns_upstream(
    const UpstreamDefinition& d) {
    auto url = parse_strict_dns_url(d.url);
    if (!url)
        co_return std::vector<SharedBackend>{};
    // The zero bytes keep the parts apart: without them host "a1" with port 2 and host "a" with
    // port 12 would both begin "a12".
    const std::string key =
        url->host + '\0' + std::to_string(url->port) + '\0' + servers_key(d.dns_servers);
    // A valid answer is taken at once; only a missing or expired one waits or refreshes.
    if (auto hit = strict_dns_cache().fresh(key); hit && !hit->empty()) {
        // A non-empty list returns here without suspending. An empty one is left to get(), whose
        // branch below logs that the name has no addresses.
        DNS_CACHE_HITS.fetch_add(1, std::memory_order_relaxed);
        co_return for_definition(*hit, d, *url);
    }
    auto got = co_await strict_dns_cache().get(key);
    using Status = DnsCache<std::vector<SharedBackend>>::GetStatus;
    if (got.status == Status::Hit) {
        DNS_CACHE_HITS.fetch_add(1, std::memory_order_relaxed);
        if (got.value.empty())
            if (auto bg = background_now())
                emit_event_log(bg->second, obs::log_level::Debug,
                               "No A/AAAA records for " + url->host, "No A/AAAA records",
                               dns_attributes(url->host));
        co_return for_definition(std::move(got.value), d, *url);
    }
    // Counts failed waits as well as lookups made here. With Hit and Failed ruled out, this
    // request has to do the lookup, and each path from here ends the key with a store or a
    // failure.
    DNS_CACHE_MISSES.fetch_add(1, std::memory_order_relaxed);
    if (got.status == Status::Failed)
        co_return std::vector<SharedBackend>{};
    auto bg = background_now();
    if (!bg) {
        core::log_message(
            core::LogLevel::Warn,
            "Strict DNS resolution skipped \u2014 secondary runtime not yet available");
        strict_dns_cache().fail(key);
        co_return std::vector<SharedBackend>{};
    }
    try {
        // Each lookup gets a strand of its own, which dns_lookup() requires. The result needs no
        // for_definition() because it was built from this very definition.
        co_return co_await asio::co_spawn(asio::make_strand(bg->first),
                                          resolve_strict_dns(d, *url, key, bg->second),
                                          asio::use_awaitable);
    } catch (...) {
        // An exception ends the key too, so it is not left as a lookup in progress, and the caller
        // sees an empty list instead of the exception.
        strict_dns_cache().fail(key);
        co_return std::vector<SharedBackend>{};
    }
}

// Follows the strict-DNS path with one difference: an empty cached list counts as a full answer at
// once. The definition must have an srv_name.
asio::awaitable<std::vector<SharedBackend>> resolve_srv_upstream(const UpstreamDefinition& d) {
    const std::string key = *d.srv_name + '\0' + servers_key(d.dns_servers);
    if (auto hit = srv_cache().fresh(key)) {
        DNS_CACHE_HITS.fetch_add(1, std::memory_order_relaxed);
        co_return srv_backends(*hit, d);
    }
    auto got = co_await srv_cache().get(key);
    using Status = DnsCache<std::vector<SrvCandidate>>::GetStatus;
    std::vector<SrvCandidate> candidates;
    if (got.status == Status::Hit) {
        DNS_CACHE_HITS.fetch_add(1, std::memory_order_relaxed);
        candidates = std::move(got.value);
    } else {
        DNS_CACHE_MISSES.fetch_add(1, std::memory_order_relaxed);
        if (got.status == Status::Failed)
            co_return std::vector<SharedBackend>{};
        auto bg = background_now();
        if (!bg) {
            core::log_message(core::LogLevel::Warn,
                              "SRV resolution skipped \u2014 secondary runtime not yet available");
            srv_cache().fail(key);
            co_return std::vector<SharedBackend>{};
        }
        try {
            candidates = co_await asio::co_spawn(
                asio::make_strand(bg->first), resolve_srv(d, key, bg->second), asio::use_awaitable);
        } catch (...) {
            srv_cache().fail(key);
            co_return std::vector<SharedBackend>{};
        }
    }
    // Fresh and cached candidates both pass through srv_backends(), so the first asker's weights
    // and priorities are applied in the same way as those of later ones.
    co_return srv_backends(candidates, d);
}

std::vector<SharedBackend> srv_backends(const std::vector<SrvCandidate>& candidates,
                                        const UpstreamDefinition& d) {
    std::vector<SharedBackend> out;
    out.reserve(candidates.size());
    for (const SrvCandidate& c : candidates) {
        // The settings come from the asking definition, so definitions that share a name never
        // swap weights, limits or certificates.
        UpstreamBackend b = backend_from_definition(d);
        b.url = c.backend->url;
        b.unix_path.reset();
        b.dns_status = c.backend->dns_status;
        // Multiplied in 64 bits so that the clamp sees the true product: 65535 x 100000 is
        // 6553500000 and becomes 4294967295, where a 32-bit product would wrap to a smaller
        // weight. A record weight of 0 gives 0.
        const std::uint64_t weight = std::uint64_t{c.weight} * d.weight;
        b.weight = weight > 4294967295ULL ? 4294967295U : static_cast<std::uint32_t>(weight);
        // Added in 32 bits for the same reason: 65000 + 1000 is 66000 and becomes 65535 instead of
        // wrapping to 464, which would move the backend ahead of others.
        const std::uint32_t priority = std::uint32_t{d.priority} + c.priority;
        b.priority = priority > 65535 ? 65535 : static_cast<std::uint16_t>(priority);
        out.push_back(resolved_backend(std::move(b)));
    }
    return out;
}

void set_selection_background(const asio::any_io_executor& secondary,
                              observability::SharedObservabilityEmitter emitter) {
    Background& b = background();
    {
        std::unique_lock lock(b.mutex);
        // The first executor stays for good, while the emitter is replaced on each call, so
        // running tasks pick up the newest one at their next background_now().
        if (!b.executor)
            b.executor = secondary;
        b.emitter = std::move(emitter);
    }
    // Reads the executor without the lock: it was set at the latest in the block above and is not
    // written again.
    std::call_once(b.purge_started,
                   [&] { asio::co_spawn(*b.executor, purge_task(), asio::detached); });
}

std::optional<asio::any_io_executor> selection_background_executor() {
    if (auto bg = background_now())
        return bg->first;
    return std::nullopt;
}

void report_dns_cache_metrics(const obs::SharedObservabilityEmitter& emitter) {
    // The counters are reset before the emitter is checked, so counts gathered while there are no
    // sinks are dropped and do not appear as one jump later.
    const std::uint64_t hits = DNS_CACHE_HITS.exchange(0);
    const std::uint64_t misses = DNS_CACHE_MISSES.exchange(0);
    if (!emitter || emitter->sinks().empty())
        return;
    auto metric = [&](obs::FixedText name, obs::FixedText unit, obs::FixedText description,
                      obs::InstrumentKind kind, obs::MetricValue value,
                      std::vector<obs::Attribute> attributes) {
        obs::MetricEvent event;
        event.name = name;
        event.unit = unit;
        event.description = description;
        event.instrument = std::move(kind);
        event.value = value;
        event.attributes = std::move(attributes);
        obs::emit_event(emitter, std::move(event));
    };
    if (hits)
        metric("tarvex.proxy.dns.cache_hit", "{request}", "DNS result cache hits.",
               obs::InstrumentKind::counter(), hits, {});
    if (misses)
        metric("tarvex.proxy.dns.cache_miss", "{request}", "DNS result cache misses.",
               obs::InstrumentKind::counter(), misses, {});
    // The entry count and the TTLs cover the strict-DNS cache alone, whereas the hit and miss
    // counters include SRV lookups.
    auto remaining = strict_dns_cache().remaining();
    metric("tarvex.proxy.dns.cache_entries", "{entry}",
           "Number of active entries in the DNS cache.", obs::InstrumentKind::gauge(),
           static_cast<std::uint64_t>(strict_dns_cache().size()), {});
    if (remaining.empty())
        return;
    // The minimum starts above any real TTL so that the first entry replaces it. Entries with 10,
    // 20 and 60 seconds left report 10, 60 and an average of 30; the return above keeps the
    // division from meeting zero.
    double min = 1e300, max = 0, sum = 0;
    for (auto r : remaining) {
        const double s = std::chrono::duration<double>(r).count();
        min = std::min(min, s);
        max = std::max(max, s);
        sum += s;
    }
    metric("tarvex.proxy.dns.cache_ttl_remaining_seconds", "{second}",
           "Minimum remaining TTL across all DNS cache entries.", obs::InstrumentKind::gauge(), min,
           {{"aggregation", obs::FixedText("min")}});
    metric("tarvex.proxy.dns.cache_ttl_remaining_seconds", "{second}",
           "Maximum remaining TTL across all DNS cache entries.", obs::InstrumentKind::gauge(), max,
           {{"aggregation", obs::FixedText("max")}});
    metric("tarvex.proxy.dns.cache_ttl_remaining_seconds", "{second}",
           "Average remaining TTL across all DNS cache entries.", obs::InstrumentKind::gauge(),
           sum / static_cast<double>(remaining.size()), {{"aggregation", obs::FixedText("avg")}});
}

}  // namespace tarvex::http_proxy::selection
