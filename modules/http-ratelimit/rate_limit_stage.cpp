/*
 * Derives rate-limit settings from the layered configuration and checks each request against the
 * rules, innermost layer first, until one refuses it. run_now answers without suspending when the
 * back-end is in memory and no rule throttles; otherwise it returns nothing and run, the
 * coroutine, does the work. Both skip a rule whose client key cannot be derived, and both build a
 * Request, which finds the limiter instance and writes the metrics, logs and attributes. Limiter
 * instances and log suppression live in the shared RateLimitStageState, so they must tolerate
 * concurrent use.
 */
#include "modules/http-ratelimit/rate_limit_stage.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modules/http-ratelimit/backends/memory/memory_rate_limiter.hpp"
#include "modules/http-ratelimit/backends/redis/redis_backend.hpp"
#include "types/http/abuse_event.hpp"
#include "types/http/header_map.hpp"
#include "types/http/header_name.hpp"
#include "types/http/ip_address.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/request_log.hpp"

namespace tarvex::http_ratelimit {

namespace obs = observability;
using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;

// ---------------------------------------------------------------------------
// Rejection log suppression

bool RejectionLogSuppressor::should_log(std::string_view zone, std::string_view rule_signature,
                                        std::string_view bucket_key, Clock::time_point now) {
    // Old entries are swept from the request path once the map is large, at most about once a
    // second. The compare-exchange picks a single thread for the sweep; a thread that loses the
    // race goes straight on to its own key.
    if (count_.load(std::memory_order_relaxed) >= kPruneThreshold) {
        const std::int64_t at =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        std::int64_t last = last_prune_.load(std::memory_order_relaxed);
        // The minimum value is treated as no sweep yet. It has to be tested first, because
        // subtracting it from a positive time would overflow the signed type.
        if ((last == std::numeric_limits<std::int64_t>::min() || at - last >= 1'000'000'000) &&
            last_prune_.compare_exchange_strong(last, at, std::memory_order_relaxed)) {
            for (Shard& shard : shards_) {
                std::unique_lock write(shard.lock);
                const std::size_t removed = std::erase_if(shard.seen, [&](const auto& entry) {
                    // An entry stamped later than this caller's now is kept: another thread may
                    // have read the clock later and stored its time first.
                    return entry.second <= now && now - entry.second >= kSuppression;
                });
                count_.fetch_sub(removed, std::memory_order_relaxed);
            }
        }
    }
    std::string key;
    key.reserve(zone.size() + rule_signature.size() + bucket_key.size() + 2);
    // The separator byte keeps the parts apart: zone "a" with signature "bc" and zone "ab" with
    // signature "c" would otherwise give the same key.
    key.append(zone).append("\x1f").append(rule_signature).append("\x1f").append(bucket_key);
    Shard& shard = shards_[core::StringHash()(key) % kShards];
    // A stamp in the future counts as recent, for the same reason as in the sweep: now was read
    // before the lock was taken.
    auto recent = [&](Clock::time_point at) { return at > now || now - at < kSuppression; };
    {
        // Repeated rejections of one key are the frequent case under load, and they end here under
        // a shared lock, without blocking each other.
        std::shared_lock read(shard.lock);
        if (auto it = shard.seen.find(key); it != shard.seen.end() && recent(it->second)) {
            return false;
        }
    }
    std::unique_lock write(shard.lock);
    // The shared lock was released before this one was taken, so another thread may have added or
    // renewed the entry in between. Without the second lookup both threads could log.
    auto it = shard.seen.find(key);
    if (it == shard.seen.end()) {
        // When the map is full, a new key is left out and its rejection goes unlogged, which
        // bounds the memory. Keys already present can still be renewed and logged.
        if (count_.load(std::memory_order_relaxed) >= kMaxEntries) {
            return false;
        }
        shard.seen.emplace(std::move(key), now);
        count_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (recent(it->second)) {
        return false;
    }
    // The time moves forward just when a record is logged. Suppressed rejections leave it alone,
    // so a key that is refused constantly is still logged again after each suppression period.
    it->second = now;
    return true;
}

std::size_t RejectionLogSuppressor::size() const {
    // Reads the shared counter without taking the shard locks, so the result may be slightly
    // behind a concurrent insert or sweep.
    return count_.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Settings

RateLimitSettings RateLimitSettings::derive(const core::LayeredConfiguration& configuration) {
    // The order of the steps matters: rules first, then zone, then back-end, because the cache
    // keys built at the end need the rule signature, the zone and the back-end signature together.
    RateLimitSettings settings;
    const core::ConfigurationLayers& layers = configuration.layers();
    // Rules: every layer, innermost first.
    for (std::size_t i = layers.size(); i-- > 0;) {
        // With three layers the index takes the values 2, 1, 0, and rules are appended in that
        // order, which is also the order of checking. Inner rules add to outer ones and do not
        // replace them.
        if (const auto* entries = layers[i]->find("rate_limit")) {
            for (const ServerConfigurationDirectiveEntry& entry : *entries) {
                if (auto rule = read_rate_limit_rule(entry)) {
                    Rule added;
                    added.rule = std::move(*rule);
                    added.signature = added.rule.signature();
                    // The bucket holds rate plus burst tokens and refills at rate per second: rate
                    // 10 with burst 5 gives a capacity of 15 refilled at 10 per second.
                    added.parameters = {added.rule.rate + added.rule.burst,
                                        static_cast<double>(added.rule.rate), added.rule.bucket_ttl,
                                        added.rule.max_buckets};
                    settings.rules.push_back(std::move(added));
                }
            }
        }
    }
    // Zone, back-end and cache keys keep their defaults here. run_now and run test for empty rules
    // before they read anything else from the settings.
    if (settings.rules.empty()) {
        return settings;
    }
    // Zone: a zone text on an inherited rate_limit block wins.
    bool named = false;
    // Finds the first zone argument that is a string. Entries without a block, zones without
    // arguments and arguments of another type are passed over. Returning true tells the visit that
    // the answer is found.
    configuration.visit_layers([&](const ServerConfigurationBlock& block) {
        if (const auto* entries = block.find("rate_limit")) {
            for (const ServerConfigurationDirectiveEntry& entry : *entries) {
                if (!entry.children) {
                    continue;
                }
                if (const auto* zones = entry.children->find("zone")) {
                    for (const ServerConfigurationDirectiveEntry& zone : *zones) {
                        if (!zone.args.empty()) {
                            if (const std::string* text = zone.args[0].as_string()) {
                                settings.zone_name = *text;
                                named = true;
                                return true;
                            }
                        }
                    }
                }
            }
        }
        return false;
    });
    // Tells whether a layer has a rate_limit block that names no zone. Entries without a block do
    // not count.
    auto has_zoneless_rule = [](const ServerConfigurationBlock& block) {
        if (const auto* entries = block.find("rate_limit")) {
            for (const ServerConfigurationDirectiveEntry& entry : *entries) {
                if (entry.children && !entry.children->has("zone")) {
                    return true;
                }
            }
        }
        return false;
    };
    // A name wins. Otherwise a zoneless block in the innermost layer gives each host its own zone,
    // while one found just in the outermost layer gives a single zone shared by all hosts. With a
    // single layer, innermost and outermost are the same block, so the order of the tests makes
    // the zone implicit.
    if (named) {
        settings.zone = RateLimitZoneKind::Named;
    } else if (!layers.empty() && has_zoneless_rule(*layers.back())) {
        settings.zone = RateLimitZoneKind::Implicit;
    } else if (!layers.empty() && has_zoneless_rule(*layers.front())) {
        settings.zone = RateLimitZoneKind::None;
    } else {
        settings.zone = RateLimitZoneKind::Implicit;
    }
    // Back-end: the most specific rate_limit_backend, its last entry.
    const ServerConfigurationDirectiveEntry* backend = nullptr;
    configuration.visit_layers([&](const ServerConfigurationBlock& block) {
        if (const auto* entries = block.find("rate_limit_backend"); entries && !entries->empty()) {
            // The pointer refers into the configuration and is used just below, while that is
            // still alive. It stays null when no layer has an entry.
            backend = &entries->back();
            return true;
        }
        return false;
    });
    settings.backend = read_backend_settings(backend);
    settings.backend_signature = http_ratelimit::backend_signature(settings.backend);
    for (Rule& rule : settings.rules) {
        // One throttling rule is enough to rule out the immediate path for all rules, since
        // waiting for a token needs a coroutine.
        if (rule.rule.throttle) {
            settings.immediate = false;
        }
        // Named and global zones have the same cache key for every request, so it is built once
        // here. An implicit zone depends on the matched host, and Request::instance builds its key
        // per request.
        if (settings.zone != RateLimitZoneKind::Implicit) {
            rule.cache_key = instance_cache_key(
                settings.zone, settings.zone == RateLimitZoneKind::Named ? settings.zone_name : "",
                rule.signature, settings.backend_signature);
        }
    }
    // A back-end outside the process may have to wait for an answer, which run_now cannot do.
    if (settings.backend.kind != RateLimitBackendKind::Memory) {
        settings.immediate = false;
    }
    return settings;
}

// ---------------------------------------------------------------------------
// Keys and responses

std::string hash_header_key(std::string_view value) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(2 * SHA256_DIGEST_LENGTH, '0');
    for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        // Each byte becomes two lowercase digits, high half first: 0xaf gives "af". The 32 bytes
        // of the digest make 64 characters, whatever the length of the header value.
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 15];
    }
    return hex;
}

namespace {

// The path as a back end that strips path parameters reads it ("/a;x=1/b" is "/a/b", "/;x/a" is
// "/a"): each spelling must not get a bucket of its own.
std::string without_path_parameters(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] != ';') {
            out.push_back(path[i++]);
            continue;
        }
        // Skips from the semicolon to the next slash; without one, the rest of the path is
        // parameters and is dropped. For "/a/;x/b" the output so far is "/a/", which already ends
        // in a slash, so copying resumes after the second one and gives "/a/b" rather than
        // "/a//b".
        const std::size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) {
            break;
        }
        // A segment that held parameters only goes with its slash.
        i = !out.empty() && out.back() == '/' ? slash + 1 : slash;
    }
    // A path such as ";x" leaves nothing, and it shares the bucket of the root path.
    return out.empty() ? std::string("/") : out;
}

}  // namespace

// No value means that the rule does not apply to this request: both callers then go on to the next
// rule without counting anything. That is so for a missing address, a missing request or an
// unusable header.
std::optional<std::string> derive_client_key(const RateLimitKeyType& key,
                                             const http::HttpContext& context) {
    switch (key.kind) {
        case RateLimitKeyType::Kind::RemoteAddress:
            if (!context.remote_address) {
                return std::nullopt;
            }
            return http::format_ip(context.remote_address->ip);
        case RateLimitKeyType::Kind::Uri: {
            std::string_view path;
            // The canonical form is preferred, so spellings that canonicalise to the same path
            // share a bucket. The URI as received is used when there is no canonical one.
            if (context.canonical_uri) {
                path = context.canonical_uri->path();
            } else if (context.request) {
                path = context.request->uri.path();
            } else {
                return std::nullopt;
            }
            // The query is cut before semicolons are looked for: "/a?x=1" and "/a?y;z" both give
            // "/a", and a semicolon in the query does not start the parameter stripping.
            if (const std::size_t q = path.find('?'); q != std::string_view::npos) {
                path = path.substr(0, q);
            }
            if (path.find(';') != std::string_view::npos) {
                return without_path_parameters(path);
            }
            return path.empty() ? std::string("/") : std::string(path);
        }
        case RateLimitKeyType::Kind::Header: {
            // A configured name that is not a valid header name gives no key, just like a header
            // that the request lacks.
            if (!context.request || http::header_name_error(key.header)) {
                return std::nullopt;
            }
            std::optional<std::string_view> value = context.request->headers.find(key.header);
            if (!value) {
                return std::nullopt;
            }
            // Tab and the bytes 0x20 to 0x7e are accepted. One other byte, such as a control
            // character or a non-ASCII byte, makes the whole value unusable as a key.
            for (char c : *value) {
                const auto u = static_cast<unsigned char>(c);
                if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) {
                    return std::nullopt;
                }
            }
            // Keys often are credentials: buckets, Redis and logs see their digest only.
            return hash_header_key(*value);
        }
    }
    return std::nullopt;
}

// Rounds the delay up to whole seconds with a minimum of 1: 2.1 gives 3, while 0.2, a negative
// value and NaN give 1. Values from 2^64 upwards, infinity included, are capped before the cast,
// because converting a double outside the integer's range is undefined. The body is empty.
http::HttpResponse build_rejection_response(std::uint16_t deny_status, double retry_after_secs) {
    std::uint64_t seconds = 1;
    if (!std::isnan(retry_after_secs)) {
        const double up = std::ceil(retry_after_secs);
        seconds = up >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max()
                  : up < 1                    ? 1
                                              : static_cast<std::uint64_t>(up);
    }
    http::HeaderMap headers;
    headers.append("retry-after", std::to_string(seconds));
    return http::HttpResponse::custom(deny_status, http::HttpVersion::Http11, std::move(headers),
                                      http::HttpBody());
}

// ---------------------------------------------------------------------------
// The request path

namespace {

// Rejections of exhausted buckets are logged under the first target, back-end errors and capacity
// warnings under the second, so the two can be filtered apart.
constexpr std::string_view kTarget = "tarvex-ratelimit";
constexpr std::string_view kStageTarget = "tarvex-http-ratelimit";

// Header rules get the label "header" whatever header they name, which keeps the label to three
// values in metrics.
std::string_view key_type_label(const RateLimitKeyType& key) {
    switch (key.kind) {
        case RateLimitKeyType::Kind::RemoteAddress:
            return "ip";
        case RateLimitKeyType::Kind::Uri:
            return "uri";
        case RateLimitKeyType::Kind::Header:
            return "header";
    }
    return "ip";
}

// Rounds up and saturates: 1.2 gives 2, -1.5 gives -1 and NaN gives 0. The limits of 9.2e18 lie
// just inside the 64-bit range, so the cast below cannot overflow.
std::int64_t ceil_signed(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double up = std::ceil(value);
    if (up >= 9.2e18) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (up <= -9.2e18) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(up);
}

// One request's working data and its records.
struct Request {
    // The references are borrowed. run_now and run keep the settings alive through a local
    // shared_ptr declared before the Request; in run that covers the suspensions too.
    http::HttpContext& context;
    RateLimitStageState& state;
    const RateLimitSettings& settings;
    std::string zone_label;
    // A view without ownership: both callers pass string literals, and a replacement must live as
    // long as the Request.
    std::string_view backend_label;

    bool metrics() const { return context.emitter && !context.emitter->sinks().empty(); }
    bool logs() const { return context.emitter && context.emitter->wants_logs(); }
    bool spans() const { return context.emitter && context.emitter->wants_traces(); }

    // The client key is left out on purpose of cardinality: the number of metric series then does
    // not grow with the number of clients.
    std::vector<obs::Attribute> counter_attributes(const RateLimitRule& rule) const {
        return {{"tarvex.ratelimit.zone", zone_label},
                {"tarvex.ratelimit.key_type", key_type_label(rule.key)},
                {"tarvex.ratelimit.backend", backend_label}};
    }

    void counter(std::string_view name, std::string_view unit, std::string_view description,
                 const RateLimitRule& rule) const {
        // Tested before the event is filled in, so that without sinks a request does not pay for
        // building the attributes.
        if (!metrics()) {
            return;
        }
        obs::MetricEvent event;
        event.name = name;
        event.unit = unit;
        event.description = description;
        event.instrument = obs::InstrumentKind::counter();
        event.value = std::uint64_t{1};
        event.attributes = counter_attributes(rule);
        event.exemplar_context = http::get_request_trace_context(context);
        obs::emit_event(*context.emitter, std::move(event));
    }

    void log(std::uint8_t level, std::string_view target, std::string message,
             std::string_view summary, std::vector<obs::Attribute> attributes) const {
        obs::emit_request_log(context, target, level, std::move(message), summary,
                              std::move(attributes));
    }

    // Does nothing when traces are not wanted. Callers that set several attributes test spans()
    // once more themselves, which also saves building the values.
    void attribute(std::string_view key, http::RequestAttributeValue value) const {
        if (spans()) {
            http::request_attributes_mut(context)[key] = std::move(value);
        }
    }

    // Called once for each rule that passes, so a request that passes two rules adds two to the
    // allowed counter. Attributes and log fields are overwritten each time and end up describing
    // the last rule. A throttled request counts as both allowed and throttled.
    void allowed(const RateLimitRule& rule, bool throttled) const {
        counter("tarvex.ratelimit.allowed", "{request}", "Requests that passed rate limiting.",
                rule);
        if (throttled) {
            counter("tarvex.ratelimit.throttled", "{request}",
                    "Requests that were throttled by rate limiting.", rule);
        }
        if (spans()) {
            attribute("tarvex.ratelimit.result",
                      std::string_view(throttled ? "throttled" : "allowed"));
            attribute("tarvex.ratelimit.zone", zone_label);
            attribute("tarvex.ratelimit.key_type", key_type_label(rule.key));
            attribute("tarvex.ratelimit.backend", backend_label);
            attribute("tarvex.ratelimit.limit", static_cast<std::int64_t>(rule.rate));
        }
        allowed_fields();
    }

    // Request log fields are written whether or not traces are on. The result reads "allowed" for
    // throttled requests as well; the distinction is in the attributes and the counter.
    void allowed_fields() const {
        http::RequestLogFields& fields = http::request_log_fields_mut(context);
        fields["tarvex.ratelimit.result"] = std::string("allowed");
        fields["tarvex.ratelimit.zone"] = zone_label;
    }

    // After a back-end error with fail_open on.
    void record_allowed(const RateLimitRule& rule, bool throttled) const {
        // The throttled flag changes just the result attribute here; the throttled counter is left
        // to allowed, which runs after the back-end has given a verdict.
        counter("tarvex.ratelimit.allowed", "{request}", "Requests that passed rate limiting.",
                rule);
        attribute("tarvex.ratelimit.result", std::string_view(throttled ? "throttled" : "allowed"));
        attribute("tarvex.ratelimit.zone", zone_label);
        attribute("tarvex.ratelimit.backend", backend_label);
        allowed_fields();
    }

    // Records the error without deciding the request's fate. The caller does that next from
    // fail_open, with record_allowed or with a rejection.
    void record_backend_error(const RateLimitRule& rule, const std::string& text) const {
        log(obs::log_level::Warn, kStageTarget, "Rate limit backend error: " + text,
            "Rate limit backend error",
            {{"tarvex.ratelimit.zone", zone_label},
             {"tarvex.ratelimit.backend", backend_label},
             {"error.message", text}});
        counter("tarvex.ratelimit.backend_errors", "{error}",
                "Rate limit backend errors (e.g. Redis unavailable).", rule);
        attribute("tarvex.ratelimit.backend", backend_label);
        attribute("tarvex.ratelimit.backend_error", text);
    }

    core::StageResult stop(http::HttpResponse response) const {
        // The response travels in the context; the returned value just ends the stage chain.
        context.response = std::move(response);
        return core::StageControl::Stop;
    }

    core::StageResult exhausted(const RateLimitSettings::Rule& entry, const std::string& client_key,
                                const std::string& bucket_key, double retry_after) const {
        const RateLimitRule& rule = entry.rule;
        // log_rejections writes a debug record with the client key for each rejection and bypasses
        // the suppressor. Otherwise the suppressor chooses which rejections get an info record,
        // and that record omits the key. logs() is tested first, so with logging off no entries
        // are added to the suppressor.
        if (rule.log_rejections) {
            log(obs::log_level::Debug, kTarget,
                fmt::format("Rate limit bucket exhausted for key \"{}\" (type: {})", client_key,
                            key_type_label(rule.key)),
                "Rate limit bucket exhausted",
                {{"tarvex.ratelimit.zone", zone_label},
                 {"tarvex.ratelimit.key", client_key},
                 {"tarvex.ratelimit.key_type", key_type_label(rule.key)}});
        } else if (logs() && state.suppressor.should_log(zone_label, entry.signature, bucket_key)) {
            log(obs::log_level::Info, kTarget,
                fmt::format("Rate limit rejecting requests in zone \"{}\" ({} req/s exceeded; "
                            "further rejections for this key suppressed for {}s)",
                            zone_label, rule.rate, RejectionLogSuppressor::kSuppression.count()),
                "Rate limit rejecting key",
                {{"tarvex.ratelimit.zone", zone_label},
                 {"tarvex.ratelimit.key_type", key_type_label(rule.key)},
                 {"tarvex.ratelimit.backend", backend_label},
                 {"tarvex.ratelimit.limit", static_cast<std::int64_t>(rule.rate)}});
        }
        counter("tarvex.ratelimit.rejected", "{request}",
                "Requests rejected due to exhausted rate limit buckets.", rule);
        // The event needs a client address, which may be missing even here: URI and header rules
        // can refuse a request that has none.
        if (http::AbuseEventSink* sink = http::abuse_event_sink();
            sink != nullptr && context.remote_address) {
            http::AbuseEvent event;
            event.message = fmt::format("Rate limit {} req/s exceeded", rule.rate);
            event.client_address = context.remote_address->ip;
            event.kind = http::AbuseEventKind::RateLimitExceeded;
            sink->record_event(event, context);
        }
        if (spans()) {
            attribute("tarvex.ratelimit.result", std::string_view("rejected"));
            attribute("tarvex.ratelimit.zone", zone_label);
            attribute("tarvex.ratelimit.key_type", key_type_label(rule.key));
            attribute("tarvex.ratelimit.backend", backend_label);
            attribute("tarvex.ratelimit.limit", static_cast<std::int64_t>(rule.rate));
            attribute("tarvex.ratelimit.retry_after_secs", ceil_signed(retry_after));
        }
        http::RequestLogFields& fields = http::request_log_fields_mut(context);
        fields["tarvex.ratelimit.result"] = std::string("rejected");
        fields["tarvex.ratelimit.zone"] = zone_label;
        // Negative values are raised to 0 before the cast, since -3 would become a huge unsigned
        // number. A delay of 0.3 is recorded as 1. NaN is recorded as 0, although the response
        // header then says 1.
        fields["tarvex.ratelimit.retry_after_secs"] =
            static_cast<std::uint64_t>(std::max<std::int64_t>(ceil_signed(retry_after), 0));
        return stop(build_rejection_response(rule.deny_status, retry_after));
    }

    // Refusal because no bucket could be made, not because the client used up its own. There is
    // thus no abuse event and no computed delay: the client is told to retry after 1 second.
    core::StageResult capacity_rejection(const RateLimitRule& rule) const {
        log(obs::log_level::Warn, kStageTarget,
            "Rate limit registry at capacity \u2014 applying backpressure",
            "Rate limit registry at capacity", {});
        counter("tarvex.ratelimit.rejected", "{request}",
                "Requests rejected due to rate limit registry at capacity.", rule);
        if (spans()) {
            attribute("tarvex.ratelimit.result", std::string_view("rejected"));
            attribute("tarvex.ratelimit.zone", zone_label);
            attribute("tarvex.ratelimit.key_type", key_type_label(rule.key));
            attribute("tarvex.ratelimit.backend", backend_label);
            attribute("tarvex.ratelimit.limit", static_cast<std::int64_t>(rule.rate));
        }
        http::RequestLogFields& fields = http::request_log_fields_mut(context);
        fields["tarvex.ratelimit.result"] = std::string("rejected");
        fields["tarvex.ratelimit.zone"] = zone_label;
        return stop(build_rejection_response(rule.deny_status, 1));
    }

    // A full memory map made room by evicting a live bucket: warn, at most once a minute.
    void eviction_warning(MemoryRateLimiter& limiter) const {
        if (!limiter.take_eviction_notice()) {
            return;
        }
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        std::int64_t last = state.last_capacity_warning.load(std::memory_order_relaxed);
        // The interval is 60 seconds in nanoseconds. As in the suppressor, the minimum value
        // stands for no warning yet and is tested first to avoid overflow in the subtraction.
        if (last != std::numeric_limits<std::int64_t>::min() && now - last < 60'000'000'000) {
            return;
        }
        // Of several threads that reach this point together, the one whose exchange succeeds logs
        // the warning; the others find the value changed and return.
        if (!state.last_capacity_warning.compare_exchange_strong(last, now)) {
            return;
        }
        log(obs::log_level::Warn, kStageTarget,
            "Rate limit registry at capacity \u2014 evicting the least recently seen buckets",
            "Rate limit registry at capacity", {});
    }

    std::string bucket_key(const RateLimitSettings::Rule& entry,
                           const std::string& client_key) const {
        // A memory instance is already separate for each zone, rule and back-end, so the client
        // key alone is enough. Redis keys share one space, so zone and signature go in front: URI
        // key "/a" in the shared zone becomes "global:<signature>:/a". Without them two rules
        // would draw on one bucket.
        if (settings.backend.kind == RateLimitBackendKind::Memory) {
            return client_key;
        }
        std::string key;
        key.reserve(zone_label.size() + entry.signature.size() + client_key.size() + 2);
        key.append(zone_label).append(":").append(entry.signature).append(":").append(client_key);
        return key;
    }

    // Looks in three places, cheapest first: the last instance used by this thread, the thread's
    // own map, then the shared cache. The first two need no lock because they are thread-local.
    RateLimiterCache::Built instance(const RateLimitSettings::Rule& entry) const {
        // Each thread remembers the instances it has used; the shared cache is asked once.
        thread_local std::unordered_map<std::string, std::shared_ptr<RateLimitBackend>,
                                        core::StringHash, core::StringEq>
            seen;
        thread_local const RateLimitStageState* seen_for = nullptr;
        // The thread-local map outlives any single stage. Instances that belong to another state
        // must not be reused, so a change of state empties it.
        if (seen_for != &state) {
            seen.clear();
            seen_for = &state;
        }
        // The last instance this thread used, by its key's parts: a host's requests find it
        // without building the key.
        struct Last {
            // The texts are copies, not views, because the settings and the Request they come from
            // may be gone when the next request compares them.
            RateLimitZoneKind zone = RateLimitZoneKind::None;
            std::string zone_text;
            std::string rule_signature;
            std::string backend_signature;
            const RateLimitStageState* state = nullptr;
            std::shared_ptr<RateLimitBackend> instance;
        };
        thread_local Last last;
        // The text that tells zones of one kind apart. The global zone needs none, as the kind is
        // compared as well.
        const std::string_view zone_text =
            settings.zone == RateLimitZoneKind::Implicit ? std::string_view(zone_label)
            : settings.zone == RateLimitZoneKind::Named  ? std::string_view(settings.zone_name)
                                                         : std::string_view();
        // Compares the same parts that go into instance_cache_key. If a part is added there, it
        // has to be added here and in remember, or a request could be counted by the wrong
        // limiter.
        if (last.instance && last.state == &state && last.zone == settings.zone &&
            last.zone_text == zone_text && last.rule_signature == entry.signature &&
            last.backend_signature == settings.backend_signature) {
            return last.instance;
        }
        auto remember = [&](const std::shared_ptr<RateLimitBackend>& instance) {
            last.zone = settings.zone;
            last.zone_text.assign(zone_text);
            last.rule_signature = entry.signature;
            last.backend_signature = settings.backend_signature;
            last.state = &state;
            last.instance = instance;
        };
        // Declared outside the branch because key may point to it until the end of the method.
        std::string implicit_key;
        const std::string* key = &entry.cache_key;
        if (settings.zone == RateLimitZoneKind::Implicit) {
            implicit_key = instance_cache_key(settings.zone, zone_label, entry.signature,
                                              settings.backend_signature);
            key = &implicit_key;
        }
        if (auto it = seen.find(*key); it != seen.end()) {
            remember(it->second);
            return it->second;
        }
        auto built = state.cache.obtain(*key, entry.parameters, settings.backend);
        // Errors are not remembered, so the next request asks the shared cache again and can
        // succeed once the cause is gone.
        if (built) {
            seen.emplace(*key, *built);
            remember(*built);
        }
        return built;
    }
};

std::string zone_label_for(const RateLimitSettings& settings, const http::HttpContext& context) {
    switch (settings.zone) {
        case RateLimitZoneKind::None:
            return "global";
        case RateLimitZoneKind::Named:
            return settings.zone_name;
        case RateLimitZoneKind::Implicit:
            break;
    }
    // The host block the request matched, not the raw Host header: a catch-all host would
    // otherwise make a zone (and a back-end instance) for every Host value a client sends.
    if (!context.host) {
        return "_default";
    }
    std::string host = *context.host;
    // Lowercases ASCII letters so that hosts "Shop" and "shop" share one zone and one set of
    // buckets.
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return host;
}

}  // namespace

RateLimitStage::RateLimitStage(std::shared_ptr<RateLimitStageState> state)
    : state_(std::move(state)) {}

std::vector<core::StageConstraint> RateLimitStage::constraints() const {
    // The client address must be settled before it serves as a key. Running ahead of the cache and
    // the proxy means that a refused request reaches neither.
    return {core::StageConstraint::after("client_ip_from_header"),
            core::StageConstraint::before("cache"), core::StageConstraint::before("reverse_proxy")};
}

bool RateLimitStage::is_applicable(const ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "rate_limit");
}

// is_applicable asks whether the directive is present, this asks whether it gave a usable rule. A
// rate_limit without a valid rate passes the first test and is skipped by the second.
bool RateLimitStage::skips(const http::HttpContext& context) const {
    return core::settings_for<RateLimitSettings>(context.configuration)->rules.empty();
}

// Returns Continue or Stop when it can decide at once, and no value when the caller has to await
// run instead.
std::optional<core::StageResult> RateLimitStage::run_now(http::HttpContext& context) {
    const std::shared_ptr<const RateLimitSettings> settings =
        core::settings_for<RateLimitSettings>(context.configuration);
    if (settings->rules.empty()) {
        return core::StageResult(core::StageControl::Continue);
    }
    // This must come before the first check. run starts again from the first rule, so a token
    // taken here would be counted twice.
    if (!settings->immediate) {
        return std::nullopt;
    }
    // The label can be fixed because derive clears immediate for any back-end other than memory.
    Request request{context, *state_, *settings, zone_label_for(*settings, context), "memory"};
    for (const RateLimitSettings::Rule& entry : settings->rules) {
        std::optional<std::string> client_key = derive_client_key(entry.rule.key, context);
        if (!client_key) {
            continue;
        }
        auto instance = request.instance(entry);
        if (!instance) {
            // Without a limiter there is no verdict, so fail_open decides: on, the rule counts as
            // passed and the next one is checked; off, the request is refused with a delay of 1
            // second.
            request.record_backend_error(entry.rule, instance.error().to_string());
            if (settings->backend.fail_open) {
                request.record_allowed(entry.rule, false);
                continue;
            }
            return request.stop(build_rejection_response(entry.rule.deny_status, 1));
        }
        // The pointer from memory() is used without a test, which relies on immediate being set
        // for the memory back-end alone.
        MemoryRateLimiter& limiter = *(*instance)->memory();
        const RateLimitDecision decision = limiter.check(*client_key);
        request.eviction_warning(limiter);
        if (decision.allowed) {
            request.allowed(entry.rule, false);
            continue;
        }
        // The client key is passed twice because it is also the bucket key in a memory instance.
        return request.exhausted(entry, *client_key, *client_key, decision.retry_after_secs);
    }
    return core::StageResult(core::StageControl::Continue);
}

boost::asio::awaitable<core::StageResult> RateLimitStage::run(http::HttpContext& context) {
    // The shared_ptr stays in the coroutine frame, so the rules being iterated remain valid across
    // the awaits even if the configuration is replaced meanwhile.
    const std::shared_ptr<const RateLimitSettings> settings =
        core::settings_for<RateLimitSettings>(context.configuration);
    if (settings->rules.empty()) {
        co_return core::StageControl::Continue;
    }
    const bool redis = settings->backend.kind == RateLimitBackendKind::Redis;
    Request request{context, *state_, *settings, zone_label_for(*settings, context),
                    redis ? "redis" : "memory"};
    const bool fail_open = settings->backend.fail_open;
    for (const RateLimitSettings::Rule& entry : settings->rules) {
        const RateLimitRule& rule = entry.rule;
        std::optional<std::string> client_key = derive_client_key(rule.key, context);
        if (!client_key) {
            continue;
        }
        auto instance = request.instance(entry);
        if (!instance) {
            request.record_backend_error(rule, instance.error().to_string());
            if (fail_open) {
                request.record_allowed(rule, false);
                continue;
            }
            co_return request.stop(build_rejection_response(rule.deny_status, 1));
        }
        // A copy of its own keeps the back-end alive during the awaits. The thread-local entries
        // it came from can be replaced by other requests while this one is suspended.
        std::shared_ptr<RateLimitBackend> backend = *instance;
        const std::string bucket_key = request.bucket_key(entry, *client_key);
        CheckResult answer = co_await backend->check(bucket_key, entry.parameters.capacity,
                                                     entry.parameters.refill_per_second,
                                                     entry.parameters.bucket_ttl_secs);
        if (MemoryRateLimiter* memory = backend->memory()) {
            request.eviction_warning(*memory);
        }
        if (!answer) {
            // Tested before fail_open: a full registry refuses the request even when back-end
            // errors are let through.
            if (answer.error().kind() == RateLimitBackendError::Kind::RegistryAtCapacity) {
                co_return request.capacity_rejection(rule);
            }
            request.record_backend_error(rule, answer.error().to_string());
            if (fail_open) {
                request.record_allowed(rule, false);
                continue;
            }
            // A back-end failure with fail_open off is counted as a rejection but bypasses
            // exhausted, so it raises no abuse event and leaves the suppressor alone.
            request.counter("tarvex.ratelimit.rejected", "{request}",
                            "Requests rejected due to rate limit backend errors.", rule);
            request.attribute("tarvex.ratelimit.result", std::string_view("rejected"));
            request.attribute("tarvex.ratelimit.zone", request.zone_label);
            request.attribute("tarvex.ratelimit.backend", request.backend_label);
            co_return request.stop(build_rejection_response(rule.deny_status, 1));
        }
        if (answer->allowed) {
            request.allowed(rule, false);
            continue;
        }
        if (!rule.throttle) {
            co_return request.exhausted(entry, *client_key, bucket_key, answer->retry_after_secs);
        }
        // Throttled: wait for a token instead of refusing.
        if (backend->memory() != nullptr) {
            // The memory back-end does the waiting itself, and the value it returns decides
            // whether the request is recorded as throttled.
            WaitResult waited = co_await backend->wait_for_token(bucket_key);
            if (!waited) {
                if (waited.error().kind() == RateLimitBackendError::Kind::RegistryAtCapacity) {
                    co_return request.stop(build_rejection_response(rule.deny_status, 1));
                }
                request.record_backend_error(rule, waited.error().to_string());
                if (fail_open) {
                    request.record_allowed(rule, true);
                    continue;
                }
                co_return request.stop(build_rejection_response(rule.deny_status, 1));
            }
            request.allowed(rule, *waited);
            continue;
        }
        // NaN is handled apart because clamp would pass it through. Other delays are held between
        // 0 and 30 seconds: 45 waits 30, and -1 does not wait. The bound also keeps the conversion
        // to nanoseconds well inside 64 bits.
        const double wait = std::isnan(answer->retry_after_secs)
                                ? 0.0
                                : std::clamp(answer->retry_after_secs, 0.0, 30.0);
        if (wait > 0) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            timer.expires_after(std::chrono::nanoseconds(static_cast<std::int64_t>(wait * 1e9)));
            // Suspends this coroutine and leaves the thread free for other requests.
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // The wait reserved nothing, and other requests may have taken the new tokens, so the
        // bucket is asked again. There is one retry and no loop: a second refusal is a normal
        // rejection, with the delay from the second answer.
        CheckResult again = co_await backend->check(bucket_key, entry.parameters.capacity,
                                                    entry.parameters.refill_per_second,
                                                    entry.parameters.bucket_ttl_secs);
        if (!again) {
            if (again.error().kind() == RateLimitBackendError::Kind::RegistryAtCapacity) {
                co_return request.stop(build_rejection_response(rule.deny_status, 1));
            }
            request.record_backend_error(rule, again.error().to_string());
            if (fail_open) {
                request.record_allowed(rule, true);
                continue;
            }
            co_return request.stop(build_rejection_response(rule.deny_status, 1));
        }
        if (again->allowed) {
            request.allowed(rule, true);
            continue;
        }
        co_return request.exhausted(entry, *client_key, bucket_key, again->retry_after_secs);
    }
    // Reached when each rule has passed, was skipped for lack of a key or was let through by
    // fail_open.
    co_return core::StageControl::Continue;
}

}  // namespace tarvex::http_ratelimit
