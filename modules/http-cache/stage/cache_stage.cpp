/*
 * Answers requests from a per-zone store of responses and fills that store from what comes back
 * from upstream. On the way in, run picks the zone, handles purges, looks the request up and
 * settles on a Mode. CacheRequestState carries that Mode, the entry found and any coalescing slot
 * through context.extensions to run_inverse, which serves a stale copy, merges a 304 or stores the
 * new answer. Lookup and store must build variant keys from the same inputs, or stored entries are
 * not found again. The zone's purge count and change mark are read before the upstream fetch and
 * compared again around the insert.
 */
#include "modules/http-cache/stage/cache_stage.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <openssl/sha.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/cancellation.hpp"
#include "core/layered_configuration.hpp"
#include "core/logger.hpp"
#include "core/reload_status.hpp"
#include "core/runtime.hpp"
#include "modules/http-cache/stage/purge.hpp"
#include "modules/http-cache/stage/report.hpp"
#include "modules/http-cache/store/persist/writer.hpp"
#include "types/http/header_name.hpp"
#include "types/http/ip_address.hpp"
#include "types/http/request_variables.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_cache {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A stored body served without copying: drivers send the shared bytes from memory_view.
class SharedBodyStream final : public http::HttpBodyStream {
  public:
    // Shares ownership of the bytes with the cache entry, so a body still being sent stays valid
    // after the entry is evicted, purged or replaced.
    explicit SharedBodyStream(std::shared_ptr<const StoredBytes> bytes)
        : bytes_(std::move(bytes)) {}
    // The copying path, for readers that do not use memory_view: the whole body goes out as one
    // chunk, and the call after it reports the end. An empty body reports the end at once rather
    // than giving an empty chunk.
    asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        if (done_ || bytes_->empty()) {
            done_ = true;
            co_return std::optional<http::BodyChunk>{};
        }
        done_ = true;
        co_return std::optional<http::BodyChunk>{std::string(bytes_->view())};
    }
    std::optional<std::uint64_t> remaining_length() const override {
        return done_ ? 0 : bytes_->size();
    }
    // Offers the bytes only while nothing has been read. After next_chunk has handed them out, a
    // view would let the same body be sent a second time.
    std::optional<std::string_view> memory_view() const override {
        if (done_) {
            return std::nullopt;
        }
        return bytes_->view();
    }

  private:
    std::shared_ptr<const StoredBytes> bytes_;
    bool done_ = false;
};

// The bytes collected so far, then the rest of the upstream body.
class PrefixedBody final : public http::HttpBodyStream {
  public:
    PrefixedBody(std::string prefix, http::HttpBody rest)
        : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
    // Gives the collected prefix first and then passes each call on to the rest. An empty prefix
    // is skipped, so the reader never gets an empty chunk from it.
    asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        if (!prefix_sent_) {
            prefix_sent_ = true;
            if (!prefix_.empty()) {
                co_return std::optional<http::BodyChunk>{std::move(prefix_)};
            }
        }
        co_return co_await rest_.next_chunk();
    }
    // The length the rest announces, kept: without it the answer would go out framed by chunks,
    // and a back end that ends early would look like one that sent it all.
    std::optional<std::uint64_t> remaining_length() const override {
        // If the rest cannot state its length, the total is unknown too, and the prefix size alone
        // must not be given as the length.
        auto rest = rest_.remaining_length();
        if (!rest)
            return std::nullopt;
        // With 30 bytes collected and 70 still announced by the rest, this gives 100 before the
        // prefix is sent and 70 right after it. The flag decides, because prefix_ has been moved
        // from by then.
        return *rest + (prefix_sent_ ? 0 : prefix_.size());
    }
    std::optional<http::HeaderMap> take_trailers() override { return rest_.take_trailers(); }

  private:
    std::string prefix_;
    http::HttpBody rest_;
    bool prefix_sent_ = false;
};

// Strips blanks and tabs only, the optional white space of header fields. The result is a view
// into the argument and lives no longer than that text.
std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Changes only A to Z, whatever the locale, and leaves other bytes as they are. Base keys depend
// on this, as same_origin_key compares a lower-cased origin with them byte for byte.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Wall clock, for comparison with dates in headers. Entry ages use the steady clock instead, so a
// change of the system time does not age or revive stored entries.
std::int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Has the shape of VariableLookup, a plain function pointer, so the context arrives untyped.
// Callers must pass the address of an http::HttpContext; anything else makes the cast undefined.
std::optional<std::string> lookup_variable(const void* context, std::string_view name) {
    const auto& ctx = *static_cast<const http::HttpContext*>(context);
    auto found = ctx.variables.find(name);
    if (found == ctx.variables.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool session_cookie(std::string_view name) {
    static constexpr std::string_view exact[] = {"frontend", "phpsessid", "xf_session",
                                                 "lsc_private"};
    for (std::string_view candidate : exact) {
        if (http::iequals(name, candidate)) {
            return true;
        }
    }
    // Cookies of this family carry more text after the prefix, so the name is matched by its
    // beginning, without regard to case. The length test comes first, as a shorter name cannot
    // match.
    constexpr std::string_view prefix = "wp_woocommerce_session_";
    return name.size() >= prefix.size() && http::iequals(name.substr(0, prefix.size()), prefix);
}

// Who a private answer may be kept for: the authenticated user and the session cookies. Vary
// cookies (the `vary_cookies` ones and the LiteSpeed ones) take no part: they name a group
// (a language, a role), and one member's private answer would be served to the whole group.
std::optional<std::string> private_identity_for(const http::HttpContext& context,
                                                const CookieTable& cookies) {
    std::vector<std::string> parts;
    if (context.auth_user) {
        parts.push_back("auth=" + *context.auth_user);
    }
    for (const auto& [name, value] : cookies) {
        // A session value shorter than 16 bytes gives no identity. A short value such as 1 could
        // be the same for many clients, who would then share one private copy.
        if (session_cookie(name) && value.size() >= 16) {
            // The session value is a credential, and the identity goes into keys that private
            // entries are written to disk under: it takes part as a digest of the whole value,
            // which also keeps apart long values that share a prefix.
            const std::string normalised = normalize_whitespace(value);
            // The digest is 32 bytes and is written as 64 hex digits, so the part for a cookie has
            // the same length however long the session value is.
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(reinterpret_cast<const unsigned char*>(normalised.data()), normalised.size(),
                   digest);
            std::string part = fmt::format("cookie:{}=sha256:", name);
            for (unsigned char byte : digest) {
                part += fmt::format("{:02x}", byte);
            }
            parts.push_back(std::move(part));
        }
    }
    // Without a user or a session cookie there is no identity: candidate_keys then skips private
    // rules, and run_inverse refuses to store a private answer.
    if (parts.empty()) {
        return std::nullopt;
    }
    // Sorting makes the identity independent of the order in which the client sends its cookies;
    // otherwise the same session could miss its own entries.
    std::sort(parts.begin(), parts.end());
    // At most 8 parts count. The cut comes after the sort, and "auth=" sorts before "cookie:", so
    // the authenticated user is never among the parts dropped.
    if (parts.size() > 8) {
        parts.resize(8);
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            // The separator keeps neighbouring parts apart; joined directly, two different sets of
            // parts could give the same text and so the same identity.
            out.push_back('\0');
        }
        out += parts[i];
    }
    return out;
}

// The result of a lookup. An empty entry with rules_known set means the resource has been stored
// before but no usable variant was found, which is the case where run coalesces fetches. Without
// known rules run goes upstream on its own.
struct Lookup {
    std::string key;
    EntryPtr entry;
    double age = 0;
    bool stale = false;
    bool rules_known = false;
};

// Builds the keys under which this request's answer could be stored, one for each vary rule known
// for the base key. The rules must be read first, since they tell which headers, cookies and
// variables enter the key.
std::vector<std::string> candidate_keys(const ZoneStore& zone, const std::string& base_key,
                                        const std::optional<std::string>& identity,
                                        const http::HeaderMap& headers, const CookieTable& cookies,
                                        const http::HttpContext& context) {
    std::vector<std::string> out;
    auto rules = zone.vary_rules(base_key);
    if (!rules) {
        return out;
    }
    // Private keys come first, so a client's own copy is tried before the public one, and the
    // front key, which run uses for coalescing, is a private one when there is any.
    if (identity) {
        for (const auto& rule : *rules) {
            if (rule.private_scope) {
                out.push_back(build_variant_key(base_key, true, identity, rule.rule, headers,
                                                cookies, lookup_variable, &context));
            }
        }
    }
    for (const auto& rule : *rules) {
        if (!rule.private_scope) {
            out.push_back(build_variant_key(base_key, false, identity, rule.rule, headers, cookies,
                                            lookup_variable, &context));
        }
    }
    return out;
}

// Takes the first fresh candidate, or else the first stale one that may still be served while it
// is revalidated. A fresh public entry therefore wins over a stale private one, although private
// keys are tried first.
Lookup lookup_entry(ZoneStore& zone, const std::string& base_key,
                    const std::optional<std::string>& identity, const http::HeaderMap& headers,
                    const CookieTable& cookies, const http::HttpContext& context) {
    Lookup out;
    auto rules = zone.vary_rules(base_key);
    if (!rules) {
        return out;
    }
    // Set before the candidates are tried, so that a miss under known rules can be told from a
    // resource with no rules at all.
    out.rules_known = true;
    const auto now = Clock::now();
    std::optional<Lookup> stale;
    for (std::string& key : candidate_keys(zone, base_key, identity, headers, cookies, context)) {
        EntryPtr entry = zone.get(key);
        if (!entry) {
            continue;
        }
        const double age = entry->age_at(now);
        // The limit is inclusive: with a ttl of 60, an entry aged exactly 60 seconds is still
        // fresh.
        if (age <= entry->ttl) {
            out.key = std::move(key);
            out.entry = std::move(entry);
            out.age = age;
            return out;
        }
        // With a ttl of 60 and a stale-while-revalidate of 30, an entry is kept here up to an age
        // of 90 and counts as absent beyond it. Without that directive the window is 0 seconds
        // wide. An entry marked must_revalidate is passed over as soon as it is no longer fresh.
        if (!stale && !entry->must_revalidate &&
            age <= entry->ttl + static_cast<double>(entry->stale_while_revalidate.value_or(0))) {
            // Only remembered, not returned, as a later candidate may still be fresh. The last two
            // values mark the result as stale and the rules as known.
            stale = Lookup{std::move(key), std::move(entry), age, true, true};
        }
    }
    if (stale) {
        return *stale;
    }
    return out;
}

// Chosen in run and acted on in run_inverse. Hit is already answered; StaleWhileRevalidate splits
// into a leader that goes upstream and followers that get the stale copy; Revalidate lets a 304
// refresh the entry; Miss may store; Bypass does not store, but may invalidate.
enum class Mode : std::uint8_t { Hit, StaleWhileRevalidate, Revalidate, Miss, Bypass };

// Why an answer fetched while a purge came is not stored.
constexpr std::string_view kPurgedDuringFill = "purged-during-fill";
// Why an answer fetched while its resource was changed (by an unsafe request) is not stored.
constexpr std::string_view kChangedDuringFill = "changed-during-fill";

// What run learned about a request, handed to run_inverse through context.extensions. It also owns
// the coalescing slot: whichever way the request ends, destroying the state releases the slot, so
// followers are not left waiting for a leader that is gone.
struct CacheRequestState {
    std::string zone_label;
    std::shared_ptr<ZoneStore> zone;
    std::shared_ptr<const CacheSettings> settings;
    // Copied at the end of run, after the validators were rewritten, so that run_inverse can build
    // the variant key without relying on the request still being there.
    http::HeaderMap request_headers;
    std::string base_key;
    std::string request_path;
    std::optional<std::string> private_identity;
    CookieTable cookies;
    RequestCacheDirectives directives;
    Mode mode = Mode::Miss;
    // Set only while this request leads a coalesced fetch. Its presence is what separates leader
    // from follower, and it is the key release gives back.
    std::optional<std::string> leader_key;
    std::string found_key;
    // The entry found by the lookup. Despite the name it can be a fresh one, when the request's
    // own max-age or min-fresh did not accept it. Holding the pointer keeps the entry usable even
    // if the zone drops it during the fetch.
    EntryPtr stale;
    double stale_age = 0;
    bool authorization = false;
    bool head = false;
    std::string method;
    // Entries the zone's sweeper expired, taken by this request's lookup and not yet reported.
    std::uint64_t lookup_expired = 0;
    // The zone's purge count before the request went upstream: a purge since then may have
    // removed what the upstream answer was read from.
    std::uint64_t purges_seen = 0;
    // The zone's change mark before the request went upstream: a change of the base key since
    // then means the upstream answer may predate it.
    std::uint64_t changes_seen = 0;

    CacheRequestState() = default;
    // Starts from an empty state, so the release inside the assignment has nothing to give back. A
    // field added to this type must also be added to the assignment, or it is lost on the way to
    // run_inverse.
    CacheRequestState(CacheRequestState&& other) noexcept { *this = std::move(other); }
    CacheRequestState& operator=(CacheRequestState&& other) noexcept {
        // Gives back the slot held so far before zone and leader_key are overwritten, since both
        // are needed to release it.
        release();
        zone_label = std::move(other.zone_label);
        zone = std::move(other.zone);
        settings = std::move(other.settings);
        request_headers = std::move(other.request_headers);
        base_key = std::move(other.base_key);
        request_path = std::move(other.request_path);
        private_identity = std::move(other.private_identity);
        cookies = std::move(other.cookies);
        directives = other.directives;
        mode = other.mode;
        leader_key = std::move(other.leader_key);
        // Moving an optional leaves the source holding a value. Without this reset the source's
        // destructor could act on a slot it no longer owns and wake the followers before the
        // answer is stored.
        other.leader_key.reset();
        found_key = std::move(other.found_key);
        stale = std::move(other.stale);
        stale_age = other.stale_age;
        authorization = other.authorization;
        head = other.head;
        method = std::move(other.method);
        // The count moves rather than being copied, so the same expiries cannot be reported from
        // both objects.
        lookup_expired = std::exchange(other.lookup_expired, 0);
        purges_seen = other.purges_seen;
        changes_seen = other.changes_seen;
        return *this;
    }
    ~CacheRequestState() { release(); }

    // Why what the upstream answered may no longer be the resource, if it may not: a purge or
    // a change of the resource came after the request went upstream.
    std::optional<std::string_view> outdated_by() const {
        // Compared for inequality with the value read in run. Purges count for the zone as a
        // whole, so a purge of another resource also keeps this answer out; changes are tracked by
        // base key.
        if (zone->purges.load() != purges_seen) {
            return kPurgedDuringFill;
        }
        if (zone->changed_since(base_key, changes_seen)) {
            return kChangedDuringFill;
        }
        return std::nullopt;
    }

    // Releases the coalescing slot this request leads, waking its followers.
    void release() {
        // May be called again at no cost, as the key is cleared after the first release. run calls
        // it early for only-if-cached, and the destructor calls it once more.
        if (leader_key && zone) {
            zone->release_in_flight(*leader_key);
        }
        leader_key.reset();
    }
};

// Gathers one request's outcome into a report. The scope stays unset where no entry or storage
// verdict decided it, and the private flag and status are filled in only for an answer that was
// stored.
void report_outcome(http::HttpContext& context, const CacheRequestState& state,
                    std::string_view result, std::string_view detail,
                    std::optional<bool> scope_private = std::nullopt, bool stored = false,
                    std::uint16_t status = 0, bool coalesced = false, double wait_ms = 0) {
    CacheRequestReport report;
    report.result = result == "stale" ? std::string_view("stale") : result;
    // Metrics count a stale answer as a hit, while the result itself still says stale. For other
    // results the empty text leaves the metric without a separate name.
    report.metric_result = result == "stale" ? std::string_view("hit") : std::string_view();
    report.zone = state.zone_label;
    report.key_text = state.base_key;
    report.detail = detail;
    if (state.zone && result != "purge" && result != "purge_rejected") {
        report.entries = state.zone->entry_count();
    }
    report.scope_private = scope_private;
    if (stored) {
        report.stored_private = scope_private.value_or(false);
        report.status = status;
    }
    // Both conditions matter: a GET refused for only-if-cached is reported as bypass too, but its
    // mode is not Bypass, so it carries no bypass reason or method.
    if (state.mode == Mode::Bypass && result == "bypass") {
        report.bypass_reason = state.directives.reason;
        report.key_method = state.method;
    }
    report.coalesced = coalesced;
    report.coalesce_wait_ms = wait_ms;
    report.coalescing_reported = result != "purge" && result != "purge_rejected";
    record_cache_outcome(context, report);
}

// The sweeper's expiries that this request's lookup took, reported once.
void report_lookup_evictions(const http::HttpContext& context, CacheRequestState& state) {
    // Taking the count and leaving 0 makes a second call harmless, whichever of run and
    // run_inverse gets there first.
    report_evictions(context, state.zone_label, 0, std::exchange(state.lookup_expired, 0));
}

// Called by a follower once its wait is over, woken or timed out, so the counter grows by one for
// each request that waited and not for the leader. The gauge is read at that same moment.
void emit_coalescing_metrics(http::HttpContext& context, const ZoneStore& zone) {
    // Without an emitter, or with one that has no sinks, the events are not even built.
    if (!context.emitter || context.emitter->sinks().empty()) {
        return;
    }
    namespace obs = observability;
    obs::MetricEvent counter;
    counter.name = "tarvex.cache.coalesced_requests";
    counter.unit = "{request}";
    counter.description = "Number of requests intercepted by the singleflight deduplication layer.";
    counter.instrument = obs::InstrumentKind::counter();
    counter.value = std::uint64_t{1};
    counter.exemplar_context = http::get_request_trace_context(context);
    obs::emit_event(*context.emitter, std::move(counter));
    obs::MetricEvent gauge;
    gauge.name = "tarvex.cache.singleflight_active_locks";
    gauge.unit = "{lock}";
    gauge.description = "Number of active in-flight upstream fetches coordinated by singleflight.";
    gauge.instrument = obs::InstrumentKind::gauge();
    gauge.value = zone.in_flight_count();
    gauge.exemplar_context = http::get_request_trace_context(context);
    obs::emit_event(*context.emitter, std::move(gauge));
}

// Builds a full answer from an entry. The optional headers replace the stored ones, which lets the
// 304 path answer with merged fields while body, status and cookies still come from the entry.
http::HttpResponse response_from_entry(const CacheEntry& entry, const CacheOutcome& outcome,
                                       bool emit_litespeed,
                                       const http::HeaderMap* headers = nullptr) {
    http::HeaderMap out = headers ? *headers : *entry.headers;
    // These cookies are kept beside the headers because set-cookie is stripped from what is
    // stored. They are added back here as set-cookie on each answer built from the entry.
    if (entry.lsc_cookies) {
        for (const std::string& cookie : *entry.lsc_cookies) {
            out.append("set-cookie", cookie);
        }
    }
    write_cache_status(out, outcome, emit_litespeed);
    // The driver states the length of the body it sends, an empty one too: a stored length
    // that disagrees with the stored body (a damaged record) would otherwise reach HEAD answers.
    out.erase("content-length");
    http::HttpBody body;
    // The stream shares the stored bytes. An empty or absent body stays a default HttpBody, so no
    // stream is made for it.
    if (entry.body && !entry.body->empty()) {
        body = http::HttpBody::from_stream(std::make_unique<SharedBodyStream>(entry.body));
    }
    return http::HttpResponse::custom(entry.status, http::HttpVersion::Http11, std::move(out),
                                      std::move(body));
}

// Answers a conditional request from the entry without a body. Only the listed fields are copied,
// with repeated ones kept, and the cookies held beside the headers are not sent.
http::HttpResponse not_modified_from_entry(const CacheEntry& entry, std::uint64_t age,
                                           bool emit_litespeed) {
    http::HeaderMap out;
    static constexpr std::string_view kept[] = {
        "cache-control", "content-location", "date", "etag", "expires", "vary", "last-modified"};
    for (const auto& field : *entry.headers) {
        for (std::string_view name : kept) {
            if (http::iequals(field.name, name)) {
                out.append(field.name, field.value);
            }
        }
    }
    write_cache_status(out,
                       {CacheOutcome::Kind::Hit, entry.private_, age, false, std::string_view()},
                       emit_litespeed);
    return http::HttpResponse::custom(304, http::HttpVersion::Http11, std::move(out),
                                      http::HttpBody());
}

// How old an answer already was when it arrived: the Age a cache before this one gave it.
// Too many digits to count stands for very old.
std::uint64_t upstream_age(const http::HeaderMap& headers) {
    // An Age that is missing, unreadable or not made of digits alone counts as 0, so the answer is
    // treated as new. A value with a sign, such as +5, falls in this group.
    auto value = headers.find("age");
    if (!value || !is_admissible_value(*value)) {
        return 0;
    }
    const std::string_view digits = trim(*value);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    std::uint64_t out = 0;
    for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the sum cannot wrap. The largest value ends in 5: after
        // 1844674407370955161 a 5 still fits, while a 6 makes the right side 1844674407370955160
        // and the result saturates.
        if (out > (UINT64_MAX - digit) / 10) {
            return UINT64_MAX;
        }
        out = out * 10 + digit;
    }
    return out;
}

// Stores the entry as of `age` seconds ago, so that its freshness and the Age it is served
// with count the time it spent in caches before this one; what the steady clock cannot reach
// back to comes off the lifetime instead.
void set_stored_at(CacheEntry& entry, Clock::time_point now, std::uint64_t age) {
    entry.stored_at = now;
    if (age == 0) {
        return;
    }
    // Example: age 100, clock 40 seconds past its origin, ttl 300. The shift is 40, so stored_at
    // becomes the origin, and the other 60 come off the ttl, leaving 240. The entry then reads as
    // 40 old with 200 to go, the same 200 as 300 less 100. The cap also keeps a saturated age from
    // overflowing the duration cast.
    const double since_origin = std::chrono::duration<double>(now.time_since_epoch()).count();
    const double shift = std::min(static_cast<double>(age), since_origin);
    entry.stored_at =
        now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(shift));
    // Changes the ttl in place, so callers must set the ttl before calling. The result may be
    // negative, in which case the entry is not fresh from the start.
    entry.ttl -= static_cast<double>(age) - shift;
}

bool valid_name(std::string_view name) {
    return !name.empty() && !http::header_name_error(name);
}

// The fields a stored copy goes without: those the settings ignore and those the answer's
// Cache-Control names in no-cache or private field lists.
void drop_unstored_fields(http::HeaderMap& headers, const CacheSettings& settings,
                          const std::vector<std::string>& named) {
    for (const std::string& name : settings.ignore) {
        headers.erase(name);
    }
    // These names come out of a response, so anything that is not a valid header name is skipped
    // instead of being passed to erase.
    for (const std::string& name : named) {
        if (valid_name(name)) {
            headers.erase(name);
        }
    }
}

// Methods whose answers change nothing stored at the origin. CONNECT names no resource a
// stored answer could stand for.
bool leaves_resources_unchanged(std::string_view method) noexcept {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
           method == "QUERY" || method == "CONNECT";
}

// The base key a Location or Content-Location value names, when it names a resource of the
// same origin as `base_key` (scheme and host): an absolute path, or an absolute URI of that
// scheme and host. Other references are left alone.
std::optional<std::string> same_origin_key(std::string_view base_key, std::string_view value) {
    value = trim(value);
    if (value.empty() || !is_admissible_value(value)) {
        return std::nullopt;
    }
    const std::size_t scheme_end = base_key.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::nullopt;
    }
    // Cuts the origin from the base key, up to the first slash after the scheme. It is in lower
    // case already, because base_key_for writes the scheme and host that way.
    const std::size_t host_end = base_key.find('/', scheme_end + 3);
    const std::string_view origin = base_key.substr(0, host_end);
    std::string_view target;
    // A value that starts with two slashes names another authority, not a path, so it must not be
    // joined to this origin. It takes the other branch, where it fails for want of a scheme.
    if (value.front() == '/' && !value.starts_with("//")) {
        target = value;
    } else {
        const std::size_t colon = value.find("://");
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        const std::size_t authority_end = value.find_first_of("/?#", colon + 3);
        const std::string_view named = value.substr(0, authority_end);
        // Scheme and host are compared without regard to case, and a port counts as part of the
        // host. The path is not lower-cased, as its case is significant.
        if (ascii_lower(named) != origin) {
            return std::nullopt;
        }
        target = authority_end == std::string_view::npos ? std::string_view()
                                                         : value.substr(authority_end);
    }
    // A fragment is not part of a base key: /b#top becomes /b, the form in which the resource was
    // stored.
    target = target.substr(0, target.find('#'));
    std::string key(origin);
    // An absolute reference may end at the host or go straight on to a query. Nothing then becomes
    // / and ?x=1 becomes /?x=1, which gives the first case the same / that base_key_for writes for
    // an empty target.
    if (target.empty() || target.front() != '/') {
        key.push_back('/');
    }
    key.append(target);
    return key;
}

// Removes every variant stored under a base key, with its journal records. The change is
// noted first, so that fills under way for the key store nothing (or take out what they
// stored meanwhile).
void invalidate_base_key(ZoneStore& zone, const std::string& base_key) {
    zone.note_change(base_key);
    bool removed = false;
    for (const std::string& key : zone.variant_keys(base_key)) {
        // A removal is journaled only for a key that was really taken out, so the journal gets no
        // records for variants that had gone already.
        if (zone.remove(key)) {
            removed = true;
            if (zone.persistence) {
                zone.persistence->journal_remove(key);
            }
        }
    }
    if (removed) {
        zone.forget_vary_rules(base_key);
    }
}

// A successful unsafe request may have changed its target: what is stored for it, and for the
// same-origin resources its answer names as changed or created, is no longer the resource.
void invalidate_after_unsafe(ZoneStore& zone, const std::string& base_key,
                             const http::HeaderMap& response_headers) {
    invalidate_base_key(zone, base_key);
    for (std::string_view name : {"location", "content-location"}) {
        if (auto value = response_headers.find(name)) {
            // The target itself was dealt with above, so a Location that points back to it is not
            // handled twice. For example, a POST to /a answered with Location /b drops both /a and
            // /b.
            if (auto key = same_origin_key(base_key, *value); key && *key != base_key) {
                invalidate_base_key(zone, *key);
            }
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Headers

void write_cache_status(http::HeaderMap& headers, const CacheOutcome& outcome,
                        bool emit_litespeed_headers) {
    using Kind = CacheOutcome::Kind;
    // Earlier values are erased before new ones are written, so an upstream cache's status and Age
    // do not stand beside this cache's own.
    if (emit_litespeed_headers) {
        headers.erase("x-litespeed-cache");
    }
    headers.erase("cache-status");
    headers.erase("age");
    const std::string_view scope = outcome.private_scope ? "private" : "public";
    // Served means that the body came from the store without the origin confirming it for this
    // request. Only these kinds get an Age; a revalidated answer gets none.
    const bool served = outcome.kind == Kind::Hit || outcome.kind == Kind::StaleWhileRevalidate ||
                        outcome.kind == Kind::StaleIfError;
    if (emit_litespeed_headers) {
        std::string_view value = "miss";
        if (served) {
            value = outcome.private_scope ? "hit,private" : "hit";
        } else if (outcome.kind == Kind::Revalidated) {
            value = "hit";
        } else if (outcome.kind == Kind::Bypass) {
            value = "bypass";
        }
        headers.append("x-litespeed-cache", std::string(value));
    }
    if (served) {
        headers.append("age", std::to_string(outcome.age));
    }
    std::string status;
    // A stored miss, for instance, reads fwd=miss; stored=true; detail=storable. The detail of the
    // outcome is used for misses and bypasses only; for hits the scope takes that place.
    switch (outcome.kind) {
        case Kind::Hit:
            status = fmt::format("TarvexCache; hit; detail={}; age={}", scope, outcome.age);
            break;
        case Kind::StaleWhileRevalidate:
            status = fmt::format("TarvexCache; hit; detail=stale-while-revalidate,{}; age={}",
                                 scope, outcome.age);
            break;
        case Kind::StaleIfError:
            status = fmt::format("TarvexCache; hit; detail=stale-if-error,{}; age={}", scope,
                                 outcome.age);
            break;
        case Kind::Revalidated:
            status = "TarvexCache; fwd=hit; detail=revalidated";
            break;
        case Kind::Miss:
            status = fmt::format("TarvexCache; fwd=miss; stored={}; detail={}",
                                 outcome.stored ? "true" : "false", outcome.detail);
            break;
        case Kind::Bypass:
            status = fmt::format("TarvexCache; fwd=bypass; detail={}", outcome.detail);
            break;
    }
    // The detail is free text. A control byte in it, such as a line break, could end the header
    // line early, so the whole field is left out if one is present; a tab is allowed.
    const bool clean = std::none_of(status.begin(), status.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
    if (clean) {
        headers.append("cache-status", std::move(status));
    }
}

// Removes the fields meant for one connection: those that Connection names and a fixed list. For
// the value "close, X-Foo" it erases close and X-Foo and then the list, Connection itself
// included.
void strip_hop_by_hop(http::HeaderMap& headers) {
    // Names are copied out first and erased after the walk, because erasing would change the map
    // while its values are being read, and the views point into those values.
    std::vector<std::string> named;
    headers.for_each_value("connection", [&](std::string_view value) {
        if (!is_admissible_value(value)) {
            return true;
        }
        while (true) {
            const std::size_t comma = value.find(',');
            const std::string_view item = trim(value.substr(0, comma));
            if (valid_name(item)) {
                named.emplace_back(item);
            }
            if (comma == std::string_view::npos) {
                break;
            }
            value.remove_prefix(comma + 1);
        }
        return true;
    });
    for (const std::string& name : named) {
        headers.erase(name);
    }
    for (std::string_view name :
         {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer",
          "transfer-encoding", "upgrade"}) {
        headers.erase(name);
    }
}

// Age goes because answers from the store get one computed from the entry, and set-cookie goes so
// that one client's cookie is not replayed to others.
void strip_for_storage(http::HeaderMap& headers) {
    strip_hop_by_hop(headers);
    headers.erase("age");
    headers.erase("set-cookie");
}

// These fields are instructions to the cache, not to the client. Whatever is needed from them must
// be read before this call, which is why run_inverse parses purge, vary, tags and cookies first.
void strip_control_headers(http::HeaderMap& headers) {
    for (std::string_view name :
         {"x-litespeed-cache-control", "x-litespeed-tag", "x-litespeed-purge", "x-litespeed-vary",
          "lsc-cookie", "x-litespeed-cache", "cache-status"}) {
        headers.erase(name);
    }
}

// Gives target the source's values for each field the source has and leaves its other fields
// alone. All old values are erased before the first append; doing both field by field would make a
// repeated name wipe the value just added.
void replace_headers(http::HeaderMap& target, const http::HeaderMap& source) {
    std::vector<std::string> names;
    for (const auto& field : source) {
        if (std::none_of(names.begin(), names.end(),
                         [&](const std::string& n) { return http::iequals(n, field.name); })) {
            names.push_back(field.name);
        }
    }
    for (const std::string& name : names) {
        target.erase(name);
    }
    for (const auto& field : source) {
        target.append(field.name, field.value);
    }
}

// Forms the key from scheme, lower-cased host, and path with query, so the two schemes are stored
// apart. The URI as received is preferred to request.uri when the context has it. Without a
// readable Host header the URI's authority is used, and without that the host stays empty.
std::string base_key_for(const http::HttpContext& context, const http::HttpRequest& request) {
    const http::Uri& uri = context.received_uri ? *context.received_uri : request.uri;
    std::string host;
    if (auto header = request.headers.find("host"); header && is_admissible_value(*header)) {
        host = ascii_lower(*header);
    } else if (auto authority = uri.authority(); authority && is_admissible_value(*authority)) {
        host = ascii_lower(*authority);
    }
    std::string_view target = uri.path_and_query();
    if (target.empty()) {
        target = "/";
    }
    std::string key;
    // The 8 is the length of the longer scheme prefix, https with its colon and two slashes, so
    // the appends below need no second allocation.
    key.reserve(8 + host.size() + target.size());
    key.append(context.encrypted ? "https://" : "http://").append(host).append(target);
    return key;
}

// ---------------------------------------------------------------------------------------------
// The stage

std::vector<core::StageConstraint> CacheStage::constraints() const {
    using C = core::StageConstraint;
    // The order matters to the code below: the user and the variables must be set before they
    // enter identities and keys, and the lookup has to come before the proxies, or a hit would
    // still be fetched.
    return {C::after("https_redirect"), C::after("rewrite"),          C::after("rate_limit"),
            C::after("http_response"),  C::after("abuse_protection"), C::after("basicauth"),
            C::after("variables"),      C::before("forward_proxy"),   C::before("reverse_proxy")};
}

bool CacheStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "cache");
}

namespace {

void start_sweeper(const std::shared_ptr<ZoneStore>& zone) {
    // A cheap test for the usual case, as zone_for calls this for each request that passes through
    // it.
    if (zone->sweeper_started.load()) {
        return;
    }
    auto executor = persistence_state().executor();
    // The executor is tested before the flag is taken. The other way round, a call made before
    // there is an executor would set the flag, and no later call would start a sweeper. The
    // exchange lets just one of several concurrent callers go on.
    if (!executor || zone->sweeper_started.exchange(true)) {
        return;
    }
    // The coroutine keeps the zone alive through its captured pointer until shutdown. It sweeps
    // about once a second, so shutdown is noticed within about that time, and the timer's error is
    // dropped because the loop condition is tested anyway.
    asio::co_spawn(
        *executor,
        [zone]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            auto shutdown = core::SHUTDOWN_SIGNAL.current();
            while (!shutdown->is_cancelled()) {
                // Keys the sweep expired are journaled as removed, so that a later restore does
                // not bring them back. Their number is picked up by take_expired_pending in a
                // later request.
                for (const std::string& key : zone->sweep(Clock::now())) {
                    if (zone->persistence) {
                        zone->persistence->journal_remove(key);
                    }
                }
                timer.expires_after(std::chrono::seconds(1));
                boost::system::error_code ignored;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
        },
        asio::detached);
}

// Outside the coroutine: g++ 12 mishandles temporaries with destructors in coroutine frames.
std::string zone_directory_for(const CacheSettings& settings, const std::string& name) {
    // Needs settings.persist to be set, which zone_for checks. The zone kind takes part in the
    // directory name, so zones of different kinds with the same name can be told apart.
    return (std::filesystem::path(*settings.persist) /
            zone_directory_name(settings.zone_kind == ZoneKind::Global,
                                settings.zone_kind == ZoneKind::Named, name))
        .string();
}

void attach_persistence(const std::shared_ptr<ZoneStore>& store, const CacheSettings& settings,
                        const std::string& name, const std::string& directory,
                        const std::optional<RestoreSummary>& summary) {
    if (summary) {
        report_restore(name, *summary);
    }
    auto persistence = std::make_shared<ZonePersistence>(persistence_state(), name, directory,
                                                         settings.persist_interval,
                                                         settings.persist_private, store);
    // A journal that ends in a torn or damaged record is cut after its last whole one. This is
    // asked for before the persistence is attached to the store, so new records do not land behind
    // a tail that a replay stops at.
    if (summary && (summary->journal.stop == ReplayOutcome::Stop::TruncatedTail ||
                    summary->journal.stop == ReplayOutcome::Stop::Corrupted)) {
        persistence->cut_journal_at(summary->journal.whole_length);
    }
    // Assigned before the registration, which moves the pointer away; in the other order the store
    // would be left with an empty one.
    store->persistence = persistence;
    persistence_state().register_zone(std::move(persistence));
}

}  // namespace

// Returns the shared store for the request's zone. The first request for a zone creates it and, if
// it is persistent, restores it from disk; requests that arrive meanwhile wait for the same slot,
// so a zone is not restored twice or used half filled.
asio::awaitable<std::shared_ptr<ZoneStore>> CacheStage::zone_for(const CacheSettings& settings,
                                                                 const http::HttpContext& context) {
    std::string name;
    std::string map_key;
    // The prefixes keep the kinds apart in one map: a named zone shop is nshop, while a host shop
    // is hshop. The name without prefix is what the store is labelled with.
    switch (settings.zone_kind) {
        case ZoneKind::Global:
            name = "global";
            map_key = "g";
            break;
        case ZoneKind::Named:
            name = *settings.zone;
            map_key = "n" + name;
            break;
        case ZoneKind::Host:
            name = context.host.value_or("_default");
            map_key = "h" + name;
            break;
    }
    std::shared_ptr<ZoneSlot> slot;
    // Decided under the lock, so exactly one request sees the slot missing. The lock ends before
    // the restore, as a mutex must not be held across co_await.
    bool creator = false;
    {
        std::lock_guard lock(zones_mutex_);
        auto& found = zones_[map_key];
        if (!found) {
            found = std::make_shared<ZoneSlot>();
            creator = true;
        }
        slot = found;
    }
    if (creator) {
        auto store = std::make_shared<ZoneStore>(name);
        if (settings.persist) {
            // The restore reads files: it runs on the blocking pool while this request waits.
            std::string directory = zone_directory_for(settings, name);
            // Set before the job runs, so the restore already works under the configured capacity.
            store->set_capacity(settings.zone_capacity);
            // Holds its own copies of the store pointer and the path, because it runs on another
            // thread while this coroutine is suspended.
            auto job = [store, directory] { return restore_zone(*store, directory); };
            std::optional<RestoreSummary> summary =
                co_await core::blocking_pool().run(std::move(job));
            attach_persistence(store, settings, name, directory, summary);
        }
        {
            // Store and flag change together under the lock, and the waiters are woken only
            // afterwards, so a woken request finds the store in place.
            std::lock_guard lock(zones_mutex_);
            slot->store = store;
            slot->ready = true;
        }
        slot->ready_signal->wake_all();
    } else {
        bool ready = false;
        {
            std::lock_guard lock(zones_mutex_);
            ready = slot->ready;
        }
        if (!ready) {
            // The deadline, a year away, stands in for no timeout; the wait is meant to end by the
            // creator's signal.
            co_await slot->ready_signal->wait_until(Clock::now() + std::chrono::hours(24 * 365));
        }
    }
    std::shared_ptr<ZoneStore> store;
    {
        std::lock_guard lock(zones_mutex_);
        store = slot->store;
        // Capacity is applied once per configuration generation (a reload may change it).
        std::shared_ptr<const void> generation = core::reload_status().load();
        // The map holds a shared pointer to the generation applied last. That keeps the old object
        // alive, so a new generation cannot turn up at the same address and be taken for the one
        // already applied.
        auto& applied = zone_generations_[store.get()];
        if (applied != generation) {
            applied = generation;
            store->set_capacity(settings.zone_capacity);
        }
    }
    start_sweeper(store);
    co_return store;
}

// Returns Stop when the request is settled here and Continue when it must go upstream. On the
// paths that answer early, such as purges, coalesced hits and only-if-cached, the state is not
// inserted, so run_inverse leaves those answers as they are.
asio::awaitable<core::StageResult> CacheStage::run(http::HttpContext& context) {
    auto settings = core::settings_for<CacheSettings>(context.configuration);
    if (!settings->enabled) {
        co_return core::StageControl::Continue;
    }
    CacheRequestState state;
    state.settings = settings;
    state.zone = co_await zone_for(*settings, context);
    if (!state.zone) {
        co_return core::StageControl::Continue;
    }
    state.zone_label = state.zone->label();
    // Read before the lookup and before any wait. A purge that comes while this request waits for
    // a leader therefore counts as well, which at worst costs one store.
    state.purges_seen = state.zone->purges.load();
    state.changes_seen = state.zone->change_mark();
    if (!context.request) {
        co_return core::StageControl::Continue;
    }
    http::HttpRequest& request = *context.request;
    state.cookies = parse_request_cookies(request.headers);
    state.directives =
        parse_request_cache_control(request.headers, settings->ignore_request_cache_control);
    state.authorization = request.headers.contains("authorization");
    state.request_path = std::string(request.uri.path_and_query());
    if (state.request_path.empty()) {
        state.request_path = "/";
    }
    state.base_key = base_key_for(context, request);
    state.private_identity = private_identity_for(context, state.cookies);
    state.head = request.method == "HEAD";
    state.method = request.method;

    if (request.method == "PURGE" && settings->purge_method) {
        // Turns a header value with unreadable bytes into an absent one, so the checks below deal
        // with one kind of missing value.
        auto visible = [](std::optional<std::string_view> v) {
            return v && is_admissible_value(*v) ? v : std::nullopt;
        };
        bool accepted = false;
        bool propagate = false;
        auto source = visible(request.headers.find("x-purge-source"));
        if (source && http::iequals(*source, "propagation")) {
            // A peer's purge: only with the shared secret, and never passed on again.
            auto secret = visible(request.headers.find("x-purge-secret"));
            // An empty secret would let anyone in who sends an empty one.
            accepted = settings->shared_secret && !settings->shared_secret->empty() && secret &&
                       secrets_equal(*secret, *settings->shared_secret);
        } else if (context.remote_address) {
            // An IPv4 client can show up as an IPv6-mapped address; unmapped, it can match the
            // IPv4 networks in the list.
            const auto ip = http::unmap_ipv4(context.remote_address->ip);
            accepted =
                std::any_of(settings->purge_allowed_ips.begin(), settings->purge_allowed_ips.end(),
                            [&](const http::IpNetwork& n) { return n.contains(ip); });
            // An authenticated user is accepted only where the configuration in force has a
            // basic_auth directive.
            if (!accepted && context.auth_user &&
                !core::collect_directive_entries(context.configuration, "basic_auth").empty()) {
                accepted = true;
            }
            // Only a purge from a client is passed on to peers. One that came from a peer leaves
            // this false, which keeps purges from circling between them.
            propagate = accepted;
        }
        if (!accepted) {
            context.response = http::HttpResponse::custom(403, http::HttpVersion::Http11,
                                                          http::HeaderMap(), http::HttpBody());
            report_outcome(context, state, "purge_rejected", {});
            co_return core::StageControl::Stop;
        }
        // The path is taken without its query, unlike base_key and request_path, which both keep
        // it.
        std::string path(request.uri.path());
        if (path.empty()) {
            path = "/";
        }
        std::optional<std::string> host;
        if (auto value = visible(request.headers.find("host"))) {
            host = std::string(*value);
        }
        const std::vector<PurgeInstruction> instructions = {
            {{{PurgeSelector::Kind::Path, path}}, false, false},
            {{{PurgeSelector::Kind::Path, path}}, true, false},
        };
        PurgeResult purged = purge_entries(*state.zone, instructions, std::nullopt, &context, host,
                                           propagate, *settings);
        // The purge is answered once it is on disk, so that a crash cannot bring entries back.
        if (purged.journal_sequence > 0) {
            co_await state.zone->persistence->wait_written(purged.journal_sequence,
                                                           Clock::now() + std::chrono::seconds(1));
        }
        http::HeaderMap headers;
        headers.append("content-type", "text/plain");
        context.response =
            http::HttpResponse::custom(200, http::HttpVersion::Http11, std::move(headers),
                                       http::HttpBody::from_buffer("Purged"));
        report_outcome(context, state, "purge", {});
        co_return core::StageControl::Stop;
    }

    // Range and Upgrade requests go past the cache even as GET: they are not looked up, and their
    // answers are not stored.
    const bool bypass = (request.method != "GET" && request.method != "HEAD") ||
                        request.headers.contains("range") || request.headers.contains("upgrade");
    bool served = false;
    if (bypass) {
        state.mode = Mode::Bypass;
    } else {
        state.lookup_expired = state.zone->take_expired_pending();
        Lookup found = lookup_entry(*state.zone, state.base_key, state.private_identity,
                                    request.headers, state.cookies, context);
        if (found.entry) {
            const CacheEntry& entry = *found.entry;
            const auto& d = state.directives;
            // Clamped at 0 for a stale entry. With a ttl of 60 and an age of 50, 10 seconds
            // remain: min-fresh=20 rejects the entry, and so does max-age=30, as it is 50 seconds
            // old.
            const double remaining = std::max(0.0, entry.ttl - found.age);
            const bool unacceptable =
                (d.max_age && found.age > static_cast<double>(*d.max_age)) ||
                (d.min_fresh && remaining < static_cast<double>(*d.min_fresh));
            // An entry the client does not accept is not thrown away; it stays as the base for
            // revalidation, so the origin can confirm it with a 304.
            if (d.reason == "request-revalidation" || unacceptable) {
                state.mode = Mode::Revalidate;
            } else if (!found.stale) {
                const auto age = static_cast<std::uint64_t>(found.age);
                // Only a stored success stands for a representation the client may hold.
                if (entry.status >= 200 && entry.status < 300 &&
                    is_not_modified(request.method, request.headers, entry.etag(),
                                    entry.last_modified())) {
                    context.response =
                        not_modified_from_entry(entry, age, settings->emit_litespeed_headers);
                } else {
                    context.response = response_from_entry(
                        entry, {CacheOutcome::Kind::Hit, entry.private_, age, false, {}},
                        settings->emit_litespeed_headers);
                }
                state.mode = Mode::Hit;
                served = true;
                // Reported here because run_inverse returns at once for a hit and would not get to
                // it.
                report_lookup_evictions(context, state);
                report_outcome(context, state, "hit", {}, entry.private_);
            } else if (!settings->enable_stale_while_revalidate) {
                state.mode = Mode::Revalidate;
            } else {
                auto [leader, fetch] = state.zone->acquire_in_flight(found.key);
                state.mode = Mode::StaleWhileRevalidate;
                // Only the leader goes on upstream. The others keep no leader_key, stop here and
                // are given the stale copy by run_inverse, so a stale entry costs one fetch
                // however many clients ask for it.
                if (leader) {
                    state.leader_key = found.key;
                }
            }
            state.found_key = found.key;
            state.stale = found.entry;
            state.stale_age = found.age;
        } else if (!found.rules_known) {
            state.mode = Mode::Miss;
        } else {
            auto candidates = candidate_keys(*state.zone, state.base_key, state.private_identity,
                                             request.headers, state.cookies, context);
            // The candidates can be empty though rules are known, for instance when all of them
            // are private and the client has no identity. The base key then stands in as the
            // slot's name.
            const std::string key = candidates.empty() ? state.base_key : candidates.front();
            const auto started = Clock::now();
            auto [leader, fetch] = state.zone->acquire_in_flight(key);
            state.mode = Mode::Miss;
            if (leader) {
                state.leader_key = key;
            } else if (!state.directives.only_if_cached) {
                // Capped at 365 days, that is 31,536,000 seconds, so that adding a very large
                // setting to the clock's time point cannot overflow.
                const auto timeout = std::chrono::seconds(
                    std::min<std::uint64_t>(settings->coalesce_timeout, 86400ULL * 365));
                const bool woken = co_await fetch->wait_until(started + timeout);
                const double waited =
                    std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                emit_coalescing_metrics(context, *state.zone);
                // A wake-up says only that the leader is done, not that it stored something this
                // request can use, so the lookup is made again. If it finds nothing, or the wait
                // timed out, this request fetches for itself without a slot.
                if (woken && context.request) {
                    Lookup again = lookup_entry(*state.zone, state.base_key, state.private_identity,
                                                context.request->headers, state.cookies, context);
                    if (again.entry) {
                        context.response =
                            response_from_entry(*again.entry,
                                                {CacheOutcome::Kind::Hit,
                                                 again.entry->private_,
                                                 static_cast<std::uint64_t>(again.age),
                                                 false,
                                                 {}},
                                                settings->emit_litespeed_headers);
                        report_lookup_evictions(context, state);
                        report_outcome(context, state, "hit", {}, again.entry->private_, false, 0,
                                       true, waited);
                        co_return core::StageControl::Stop;
                    }
                }
            }
        }
    }

    if (state.directives.only_if_cached && state.mode != Mode::Hit) {
        // This request will not fetch anything, so a slot it leads is given back at once and its
        // followers need not wait for it.
        state.release();
        http::HeaderMap headers;
        headers.append("cache-status", "TarvexCache; fwd=bypass; detail=request-only-if-cached");
        context.response = http::HttpResponse::custom(504, http::HttpVersion::Http11,
                                                      std::move(headers), http::HttpBody());
        report_lookup_evictions(context, state);
        report_outcome(context, state, "bypass", "request-only-if-cached");
        co_return core::StageControl::Stop;
    }
    if (state.mode == Mode::Revalidate && context.request && state.stale &&
        state.stale->status != 304) {
        // Only the stored validators go upstream: a 304 to the client's own would confirm the
        // client's copy, and the stored answer would be refreshed and served on its word.
        http::HeaderMap& headers = context.request->headers;
        if (auto etag = state.stale->etag()) {
            headers.set("if-none-match", std::string(*etag));
        } else {
            headers.erase("if-none-match");
        }
        if (auto modified = state.stale->last_modified()) {
            headers.set("if-modified-since", std::string(*modified));
        } else {
            headers.erase("if-modified-since");
        }
    }
    if (state.mode == Mode::StaleWhileRevalidate && state.leader_key && context.request) {
        // The revalidating request fetches a fresh copy for the store: a 304 to the client's
        // own validators would leave the entry stale for every request after it.
        context.request->headers.erase("if-none-match");
        context.request->headers.erase("if-modified-since");
    }
    // Taken after the validators were changed above, while the request is still at hand.
    if (context.request) {
        state.request_headers = context.request->headers;
    }
    // Worked out before the state is moved into the extensions, because the move clears leader_key
    // here, and a leader would then look like a follower.
    const bool stop =
        served || (state.mode == Mode::StaleWhileRevalidate && !state.leader_key.has_value());
    context.extensions.insert(std::move(state));
    co_return stop ? core::StageControl::Stop : core::StageControl::Continue;
}

// Takes the state back out and finishes the request. The steps run in a set order: invalidate
// after an unsafe method, merge a 304, fall back on a server error, carry out the answer's own
// purges, decide on storage, and only then read the body. The slot is held until the state is
// destroyed on return, so followers wake after the insert.
asio::awaitable<core::InverseResult> CacheStage::run_inverse(http::HttpContext& context) {
    std::optional<CacheRequestState> taken = context.extensions.remove<CacheRequestState>();
    if (!taken) {
        co_return core::InverseResult{};
    }
    CacheRequestState& state = *taken;
    const CacheSettings& settings = *state.settings;
    const bool emit = settings.emit_litespeed_headers;
    if (state.mode == Mode::Hit) {
        co_return core::InverseResult{};
    }
    report_lookup_evictions(context, state);
    if (state.mode == Mode::StaleWhileRevalidate && !state.leader_key && state.stale) {
        // Computed afresh, since time has passed since the lookup in run.
        const auto age = static_cast<std::uint64_t>(state.stale->age_at(Clock::now()));
        context.response = response_from_entry(
            *state.stale,
            {CacheOutcome::Kind::StaleWhileRevalidate, state.stale->private_, age, false, {}},
            emit);
        report_outcome(context, state, "stale", {});
        co_return core::InverseResult{};
    }

    // The response, as a full message.
    http::HttpResponseMessage response;
    // No answer from any stage is treated as a 404 with no body, which can then go through the
    // storage decision like any other. A kind of response that is neither custom nor a built-in
    // error is left untouched.
    if (!context.response) {
        response.status = 404;
    } else if (auto* custom = context.response->as_custom()) {
        response = std::move(*custom);
    } else if (auto* error = context.response->as_builtin_error()) {
        if (error->status < 100 || error->status > 999) {
            co_return core::pipeline_failed("invalid status code");
        }
        response.status = error->status;
        if (error->headers) {
            response.headers = std::move(*error->headers);
        }
    } else {
        co_return core::InverseResult{};
    }
    // The message has been moved into the local one, so the rest of this method must set a new
    // response or fail on each path it takes.
    context.response.reset();

    // Methods other than GET and HEAD run in Bypass mode, so unsafe ones are found here. An answer
    // of 400 or above is taken as having changed nothing.
    if (state.mode == Mode::Bypass && response.status >= 200 && response.status < 400 &&
        !leaves_resources_unchanged(state.method)) {
        invalidate_after_unsafe(*state.zone, state.base_key, response.headers);
    }

    // A 304 for a conditional request refreshes the stored entry and is answered from it.
    if (state.mode == Mode::Revalidate && response.status == 304 && state.stale) {
        http::HeaderMap update = response.headers;
        strip_control_headers(update);
        // The 304 confirms the stored body; it neither frames nor encodes it.
        strip_hop_by_hop(update);
        for (std::string_view name : {"content-length", "content-encoding", "content-range"}) {
            update.erase(name);
        }
        EntryPtr current = state.zone->get(state.found_key);
        if (current != state.stale) {
            // Another answer took the key meanwhile: the 304 vouches for the one looked up.
            current.reset();
        }
        // Whichever pointer is used, its entry stays alive to the end of this block, so the
        // reference holds. The client gets this answer even when the stored copy is no longer
        // updated.
        const CacheEntry& base = current ? *current : *state.stale;
        http::HeaderMap merged = *base.headers;
        if (current) {
            strip_for_storage(update);
            merged.erase("set-cookie");
        }
        replace_headers(merged, update);
        if (current) {
            auto refreshed = std::make_shared<CacheEntry>(*current);
            auto litespeed = parse_litespeed_cache_control(merged);
            // Computed from the merged headers, not from the 304 alone, so a directive the 304
            // leaves out keeps its stored value.
            const CacheControlDirectives cc = parse_cache_control(merged);
            // The stored copy goes without what a stored answer never keeps, as on the
            // first store.
            http::HeaderMap kept = merged;
            drop_unstored_fields(kept, settings, cc.no_cache_fields);
            refreshed->headers = std::make_shared<const http::HeaderMap>(std::move(kept));
            const bool override_flag = litespeed && settings.litespeed_override_cache_control;
            refreshed->ttl = freshness_lifetime(current->private_, merged, cc, litespeed,
                                                override_flag, now_unix())
                                 .value_or(0);
            refreshed->stale_while_revalidate = cc.stale_while_revalidate;
            refreshed->stale_if_error = cc.stale_if_error;
            // An s-maxage counts as a demand to revalidate, so such an entry is not served stale
            // once its lifetime is over.
            refreshed->must_revalidate =
                cc.must_revalidate || cc.proxy_revalidate || cc.s_maxage.has_value();
            // Comes after the ttl is set, because it may shorten it. The Age is read from the 304
            // itself, as strip_for_storage has removed it from the copy.
            set_stored_at(*refreshed, Clock::now(), upstream_age(response.headers));
            // Replaces the entry only if it is still the one read above. If a purge or a newer
            // answer got there first, nothing is changed and nothing is journaled.
            if (state.zone->replace_if(state.found_key, current, refreshed) &&
                state.zone->persistence) {
                state.zone->persistence->journal_store(state.found_key, *refreshed);
            }
        }
        context.response = response_from_entry(
            base, {CacheOutcome::Kind::Revalidated, base.private_, 0, false, {}}, emit, &merged);
        report_outcome(context, state, "revalidated", {});
        co_return core::InverseResult{};
    }

    // A server error may be answered from an entry within its stale-if-error window; only
    // for requests that could have been served from the cache.
    if (response.status >= 500 && response.status <= 599 && settings.enable_stale_if_error &&
        (state.method == "GET" || state.method == "HEAD") && state.mode != Mode::Bypass) {
        Lookup found = lookup_entry(*state.zone, state.base_key, state.private_identity,
                                    state.request_headers, state.cookies, context);
        if (found.entry && found.entry->stale_if_error && !found.entry->must_revalidate &&
            found.age <= found.entry->ttl + static_cast<double>(*found.entry->stale_if_error)) {
            context.response = response_from_entry(*found.entry,
                                                   {CacheOutcome::Kind::StaleIfError,
                                                    found.entry->private_,
                                                    static_cast<std::uint64_t>(found.age),
                                                    false,
                                                    {}},
                                                   emit);
            report_outcome(context, state, "stale", {});
            co_return core::InverseResult{};
        }
    }

    std::string host;
    if (auto value = state.request_headers.find("host"); value && is_admissible_value(*value)) {
        host = std::string(*value);
    }
    if (auto instructions = parse_litespeed_purge(response.headers); !instructions.empty()) {
        const auto stale = std::count_if(instructions.begin(), instructions.end(),
                                         [](const PurgeInstruction& i) { return i.stale; });
        if (stale > 0) {
            emit_cache_log(context.emitter.get(), http::get_request_trace_context(context),
                           observability::log_level::Debug,
                           fmt::format("Performing stale purge for {} operation(s); matching "
                                       "entries stay stored and serve stale until revalidated",
                                       stale),
                           "LSCache stale purge", {});
        }
        // A request without a Host header passes no host at all, while one whose Host could not be
        // read passes an empty text.
        const PurgeResult own =
            purge_entries(*state.zone, instructions, state.private_identity, &context,
                          host.empty() && !state.request_headers.contains("host")
                              ? std::nullopt
                              : std::optional<std::string>(host),
                          true, settings);
        // The answer's own purge does not keep the answer from being stored; another does.
        if (own.purge_count == state.purges_seen + 1) {
            state.purges_seen = own.purge_count;
        }
    }
    auto litespeed = parse_litespeed_cache_control(response.headers);
    LiteSpeedVary litespeed_vary;
    bool vary_off = true;
    // The answer's own vary fields are read only when the setting lets them override and the
    // answer does not ask for no-vary. Otherwise vary_off stays true and they take no part in the
    // rule.
    if (settings.litespeed_override_cache_control && (!litespeed || !litespeed->no_vary)) {
        litespeed_vary = parse_litespeed_vary(response.headers);
        vary_off = false;
    }
    const bool has_set_cookie = response.headers.contains("set-cookie");
    StorabilityVerdict verdict;
    // An answer to HEAD carries no body, so storing it would give later GET requests an empty one.
    // Its reason takes precedence over those of the request.
    if (!state.directives.may_store || state.mode == Mode::Bypass || state.head) {
        verdict.reason = state.head ? std::string_view("head-no-store") : state.directives.reason;
    } else {
        verdict = decide_storability(response.status, response.headers, state.authorization,
                                     has_set_cookie, litespeed,
                                     settings.litespeed_override_cache_control, now_unix());
        // With no identity the key could not say whose answer it is, so a private answer is not
        // stored at all. The fresh verdict also drops the lifetime and scope worked out before.
        if (verdict.storable && verdict.private_scope && !state.private_identity) {
            verdict = StorabilityVerdict{};
            verdict.reason = "private-no-identity";
        }
    }
    // Checked once before the body is read, to avoid collecting an answer that will not be stored;
    // it is checked again afterwards.
    if (auto outdated = state.outdated_by(); verdict.storable && outdated) {
        verdict = StorabilityVerdict{};
        verdict.reason = *outdated;
    }
    VaryBuild vary = build_vary_rule(settings.vary, settings.vary_cookies, response.headers,
                                     litespeed_vary, vary_off);
    // Comes last of the checks, so its reason replaces any given before.
    if (vary.invalid) {
        verdict = StorabilityVerdict{};
        verdict.reason = "vary-invalid";
    }
    std::vector<std::string> lsc_cookies;
    response.headers.for_each_value("lsc-cookie", [&](std::string_view value) {
        lsc_cookies.emplace_back(value);
        return true;
    });
    // The cookies were copied out above because this strips the field they came in. The client
    // receives them as set-cookie on this answer as well as on later hits.
    auto apply_lsc = [&](http::HeaderMap& headers) {
        strip_control_headers(headers);
        for (const std::string& cookie : lsc_cookies) {
            headers.append("set-cookie", cookie);
        }
    };

    if (!verdict.storable || vary.vary_any) {
        apply_lsc(response.headers);
        const bool is_bypass = state.mode == Mode::Bypass;
        write_cache_status(response.headers,
                           {is_bypass ? CacheOutcome::Kind::Bypass : CacheOutcome::Kind::Miss,
                            false, 0, false, verdict.reason},
                           emit);
        report_outcome(context, state, is_bypass ? "bypass" : "miss", verdict.reason);
        context.response = http::HttpResponse::custom(std::move(response));
        co_return core::InverseResult{};
    }

    // The tags have to be read before apply_lsc, which strips the field that carries them.
    const std::vector<CacheTag> tags =
        parse_litespeed_tags(response.headers, verdict.private_scope);
    apply_lsc(response.headers);

    // Collect the body up to max_response_size; a longer one streams on whole.
    const std::uint64_t limit = settings.max_response_size;
    std::string collected;
    const std::optional<std::uint64_t> announced = response.body.remaining_length();
    if (announced) {
        // Reserves no more than the limit, so a very large announced length does not claim memory
        // for a body that will not be stored.
        collected.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*announced, limit)));
    }
    bool too_large = false;
    while (true) {
        auto chunk = co_await response.body.next_chunk();
        if (!chunk) {
            // Nothing has gone to the client yet, as the body is collected first, so a failed read
            // can still become an error instead of a cut-off answer.
            co_return core::pipeline_failed(std::string(chunk.error().message()));
        }
        if (!*chunk) {
            break;
        }
        // A first chunk that is too large by itself is moved instead of copied, since it will only
        // be passed on.
        if (collected.empty() && (*chunk)->size() > limit) {
            collected = std::move(**chunk);
            too_large = true;
            break;
        }
        collected.append(**chunk);
        // A body of exactly the limit is stored. With a limit of 10, chunks of 6 and 4 fit, while
        // 6 and 5 make 11 and go out through PrefixedBody.
        if (collected.size() > limit) {
            too_large = true;
            break;
        }
    }
    if (too_large) {
        emit_cache_log(context.emitter.get(), http::get_request_trace_context(context),
                       observability::log_level::Debug,
                       "Skipping cache store because the response body exceeded "
                       "cache.max_response_size",
                       "Skipping cache store because response body exceeded maximum size", {});
        response.body = http::HttpBody::from_stream(
            std::make_unique<PrefixedBody>(std::move(collected), std::move(response.body)));
        write_cache_status(response.headers,
                           {CacheOutcome::Kind::Miss, false, 0, false, "response-too-large"}, emit);
        report_outcome(context, state, "miss", "response-too-large");
        context.response = http::HttpResponse::custom(std::move(response));
        co_return core::InverseResult{};
    }

    // A body that ended before its announced length is not the answer: stored, it would be
    // served as a whole one from now on.
    if (announced && collected.size() != *announced) {
        co_return core::pipeline_failed(
            fmt::format("the response body ended after {} of its announced {} bytes",
                        collected.size(), *announced));
    }

    if (auto outdated = state.outdated_by()) {
        // A purge or a change came while the body was read.
        response.body = http::HttpBody::from_buffer(std::move(collected));
        write_cache_status(response.headers, {CacheOutcome::Kind::Miss, false, 0, false, *outdated},
                           emit);
        report_outcome(context, state, "miss", *outdated);
        context.response = http::HttpResponse::custom(std::move(response));
        co_return core::InverseResult{};
    }

    // Works on a copy, because the client still gets the fields that the stored answer goes
    // without.
    http::HeaderMap kept = response.headers;
    drop_unstored_fields(kept, settings, verdict.no_cache_fields);
    // This also drops the cookies apply_lsc appended as set-cookie. They are not lost, as the
    // entry keeps them in lsc_cookies and response_from_entry adds them again.
    strip_for_storage(kept);
    // A copy holds no room for the fields just removed: it stays as long as the entry.
    auto stored_headers = std::make_shared<const http::HeaderMap>(kept);
    auto entry = std::make_shared<CacheEntry>();
    entry->base_key = state.base_key;
    entry->vary = vary.rule;
    entry->tags = tags;
    entry->request_path = state.request_path;
    entry->host = host;
    if (verdict.private_scope) {
        entry->private_identity = state.private_identity;
    }
    entry->ttl = verdict.ttl.value_or(0);
    // Must follow the line that sets the ttl, since an answer that spent time in other caches may
    // have its lifetime shortened here.
    set_stored_at(*entry, Clock::now(), upstream_age(response.headers));
    entry->stale_while_revalidate = verdict.stale_while_revalidate;
    entry->stale_if_error = verdict.stale_if_error;
    entry->headers = stored_headers;
    // Most responses carry no lsc-cookie: they all share one empty list.
    static const auto no_cookies = std::make_shared<const std::vector<std::string>>();
    // Moves the cookies away, so apply_lsc, which refers to the same vector, must not be called
    // after this.
    entry->lsc_cookies =
        lsc_cookies.empty()
            ? no_cookies
            : std::make_shared<const std::vector<std::string>>(std::move(lsc_cookies));
    auto body = std::make_shared<const StoredBytes>(collected);
    // Assigning a new string frees the buffer, which clear() would not do; from here on only the
    // stored bytes are needed.
    collected = std::string();
    entry->body = body;
    entry->status = response.status;
    entry->private_ = verdict.private_scope;
    entry->must_revalidate = verdict.must_revalidate;

    const std::uint64_t expired = state.zone->take_expired_pending();
    EvictionBatch batch;
    if (state.zone->max_entries() > 0) {
        // Built with the same function and kinds of input as candidate_keys. The saved request
        // headers are used because the request may have changed since the lookup.
        const std::string key = build_variant_key(
            state.base_key, verdict.private_scope, state.private_identity, vary.rule,
            state.request_headers, state.cookies, lookup_variable, &context);
        // Journaled before the entry can be seen in the zone, so a removal of this entry is
        // recorded after it, and a replay in order ends without it.
        if (state.zone->persistence) {
            state.zone->persistence->journal_store(key, *entry);
        }
        // The rule and the variant key go in before the entry. A lookup in between finds the rule
        // but no entry, which is just a miss; an entry without its rule could not be found at all.
        state.zone->add_vary_rule(state.base_key, {vary.rule, verdict.private_scope});
        state.zone->add_variant_key(state.base_key, key);
        state.zone->insert(key, entry, batch);
        if (state.outdated_by()) {
            // A purge or a change came between the check above and the insert: its removal
            // may have run before the entry was in, so the entry goes now.
            if (state.zone->remove_if(key, entry)) {
                if (state.zone->persistence) {
                    state.zone->persistence->journal_remove(key);
                }
            }
            batch.base_keys.push_back(state.base_key);
        }
        // Covers the base keys of entries the insert pushed out and, after a late purge or change,
        // this request's own.
        for (const std::string& base : batch.base_keys) {
            state.zone->forget_vary_rules(base);
        }
    }
    // A leader that refreshed a stale entry is shown as revalidated, although it fetched a whole
    // new answer without validators.
    const bool revalidated = state.mode == Mode::StaleWhileRevalidate && state.leader_key;
    write_cache_status(response.headers,
                       revalidated
                           ? CacheOutcome{CacheOutcome::Kind::Revalidated, false, 0, false, {}}
                           : CacheOutcome{CacheOutcome::Kind::Miss, false, 0, true, "storable"},
                       emit);
    report_evictions(context, state.zone_label, batch.count, expired);
    report_outcome(context, state, revalidated ? "revalidated" : "miss",
                   revalidated ? "" : "storable", verdict.private_scope, true, response.status);
    // The client is sent the same shared bytes that were stored, so the body is not held in memory
    // twice while it goes out.
    response.body = body->empty()
                        ? http::HttpBody()
                        : http::HttpBody::from_stream(std::make_unique<SharedBodyStream>(body));
    context.response = http::HttpResponse::custom(std::move(response));
    co_return core::InverseResult{};
}

}  // namespace tarvex::http_cache
