/*
 * Counts abuse events for each client address within a sliding time window and keeps the table of
 * bans that these counts lead to. An event is judged under the configuration attached to its
 * request: disabled protection, allowlisted addresses and standing bans end the matter early,
 * otherwise the event joins its window, and a full window becomes a ban. Checking a request reads
 * the ban table and removes a ban whose time is over. Both tables are split into shards with a
 * lock each; where two locks are held together, the window lock is taken before the ban lock.
 * Recording events also drives the clean-up of old entries.
 */
#include "modules/http-abuseban/abuse_registry.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "types/http/http_context.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/request_log.hpp"

namespace tarvex::http_abuseban {

namespace obs = observability;

namespace {

constexpr std::string_view kTarget = "tarvex-http-abuseban";

// Does nothing for a request without an emitter, so callers need not test for one. The request's
// trace context goes along as the exemplar, which ties the measured value to the request that
// caused it.
void emit_metric(http::HttpContext& context, std::string_view name, std::string_view unit,
                 std::string_view description, obs::InstrumentKind kind, std::uint64_t value,
                 std::vector<obs::Attribute> attributes) {
    if (!context.emitter) {
        return;
    }
    obs::MetricEvent event;
    event.name = name;
    event.unit = unit;
    event.description = description;
    event.instrument = std::move(kind);
    event.value = value;
    event.attributes = std::move(attributes);
    event.exemplar_context = http::get_request_trace_context(context);
    obs::emit_event(*context.emitter, std::move(event));
}

// Joins address and kind with a colon, so that each kind of event of one client is counted apart
// from the others.
std::string window_key(const boost::asio::ip::address& normalised, http::AbuseEventKind kind) {
    std::string key = http::format_ip(normalised);
    key += ':';
    key += http::abuse_event_kind_name(kind);
    return key;
}

// Puts the status codes into the key in their configured order, so a threshold for 401 and 403
// ends its key in `:error_rate:401,403` and does not share a count with one for 404 alone.
std::string error_rate_key(const boost::asio::ip::address& normalised,
                           const ErrorRateThreshold& threshold) {
    std::string key = http::format_ip(normalised);
    key += ":error_rate:";
    for (std::size_t i = 0; i < threshold.status_codes.size(); ++i) {
        if (i != 0) {
            key += ',';
        }
        key += std::to_string(threshold.status_codes[i]);
    }
    return key;
}

}  // namespace

// Five rate-limit events within 300 seconds, or three brute-force failures within 120 seconds,
// earn a ban.
std::vector<AbuseThreshold> default_thresholds() {
    return {{5, 300, http::AbuseEventKind::RateLimitExceeded},
            {3, 120, http::AbuseEventKind::BruteForceFailure}};
}

// Gives the one form of an address used for the allowlist, the choice of shard and the keys.
// Storing and looking up must both go through it, or a ban stored under one form would be missed
// under another.
boost::asio::ip::address normalise_address(const boost::asio::ip::address& address) noexcept {
    return http::unmap_ipv4(address);
}

// Expects an address that is already normalised. An empty list exempts nobody.
bool allowlisted(const AbuseProtectionConfig& config, const boost::asio::ip::address& normalised) {
    return std::any_of(
        config.allowlist.begin(), config.allowlist.end(),
        [&](const http::IpNetwork& network) { return network.contains(normalised); });
}

AbuseRegistry::AbuseRegistry(Now now) : now_(std::move(now)) {}

// Gives the earliest instant that still counts. With a window of 300 seconds and a clock at 1000
// seconds the cut is at 700; with the clock at 100 seconds the window reaches past the origin and
// the smallest time point is returned, which drops nothing.
AbuseRegistry::Clock::time_point AbuseRegistry::cutoff(Clock::time_point now,
                                                       std::uint64_t window_secs) {
    const auto since_origin = now.time_since_epoch();
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(since_origin).count();
    // A window reaching back past the clock's origin (a host up for less time than the window)
    // counts every event there is; cut at the present, it would keep only the newest one and
    // a threshold of two events or more would never ban.
    if (window_secs > static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0))) {
        return Clock::time_point::min();
    }
    return now - std::chrono::seconds(static_cast<std::int64_t>(window_secs));
}

// The mask picks a shard from the low bits of the hash, which reaches every shard only if kShards
// is a power of two.
AbuseRegistry::BanShard& AbuseRegistry::ban_shard(const boost::asio::ip::address& address) {
    return ban_shards_[std::hash<boost::asio::ip::address>()(address) & (kShards - 1)];
}

AbuseRegistry::WindowShard& AbuseRegistry::window_shard(std::string_view key) {
    return window_shards_[std::hash<std::string_view>()(key) & (kShards - 1)];
}

// Answers with one of three results: not banned, banned with the reason and the time left, or
// expired. The last is given to the one caller that removes the ended entry, so threads that race
// for it do not all report the same end.
BanLookup AbuseRegistry::lookup_ban(const boost::asio::ip::address& address,
                                    const AbuseProtectionConfig& config) {
    if (!config.enabled) {
        return NotBanned{};
    }
    const auto normalised = normalise_address(address);
    if (allowlisted(config, normalised)) {
        return NotBanned{};
    }
    BanShard& shard = ban_shard(normalised);
    const auto at = now();
    {
        // Most of the work needs only reading, so a shared lock comes first and lookups of clients
        // without an ended ban do not hold each other up.
        std::shared_lock read(shard.lock);
        auto it = shard.bans.find(normalised);
        if (it == shard.bans.end()) {
            return NotBanned{};
        }
        // The end itself no longer counts as banned: a ban ending at 600 seconds holds at 599 and
        // is over at 600.
        if (at < it->second.expires_at) {
            return Banned{it->second.reason, it->second.expires_at - at};
        }
    }
    // The shared lock had to be released before this one could be taken. In between, another
    // thread may have removed the entry or stored a new ban, so both the search and the time test
    // are repeated.
    std::unique_lock write(shard.lock);
    auto it = shard.bans.find(normalised);
    if (it == shard.bans.end()) {
        return NotBanned{};
    }
    if (at < it->second.expires_at) {
        return Banned{it->second.reason, it->second.expires_at - at};
    }
    std::string reason = std::move(it->second.reason);
    shard.bans.erase(it);
    write.unlock();
    active_bans_.fetch_sub(1);
    return Expired{std::move(reason)};
}

// Expects a normalised address, as lookup_ban searches by that form. A ban for an address already
// in the table replaces the old one and pushes nothing out, even when the shard is full.
void AbuseRegistry::store_ban(const boost::asio::ip::address& address, BanEntry entry) {
    BanShard& shard = ban_shard(address);
    std::unique_lock write(shard.lock);
    if (shard.bans.size() >= kMaxBansPerShard && !shard.bans.contains(address)) {
        // Full: of a few bans, the one that ends first makes room, so the table stays bounded
        // however many addresses earn a ban, and making room costs the same at any size.
        auto soonest = shard.bans.begin();
        auto it = soonest;
        // Looks at 16 entries at most, so the one chosen ends first among those and not
        // necessarily in the whole shard.
        for (int looked = 0; looked < 16 && it != shard.bans.end(); ++looked, ++it) {
            if (it->second.expires_at < soonest->second.expires_at) {
                soonest = it;
            }
        }
        shard.bans.erase(soonest);
        active_bans_.fetch_sub(1);
    }
    // The gauge counts the entries of the table, ended ones not yet removed included (their
    // removal takes them off): a ban that replaces one, ended or not, leaves it as it is.
    auto [it, inserted] = shard.bans.try_emplace(address, entry);
    if (inserted) {
        active_bans_.fetch_add(1);
        return;
    }
    // try_emplace was given a plain reference and left the entry intact, so it can still be moved
    // from here.
    it->second = std::move(entry);
}

// Removes bans that ended at least kExpiredBanGrace ago. Until then an ended ban stays in the
// table, so that a lookup can still find it and report that it expired.
void AbuseRegistry::prune_bans(std::size_t index, Clock::time_point at) {
    BanShard& shard = ban_shards_[index];
    std::unique_lock write(shard.lock);
    // A default time point marks a shard that was never pruned, which lets the first pass through.
    // After that a shard is scanned at most once a second, however many events arrive.
    if (shard.last_pruned != Clock::time_point{} &&
        at - shard.last_pruned < std::chrono::seconds(1)) {
        return;
    }
    shard.last_pruned = at;
    // Compared as a difference: a ban of a very long duration ends near the clock's limit.
    const std::size_t removed = std::erase_if(shard.bans, [&](const auto& entry) {
        return at > entry.second.expires_at && at - entry.second.expires_at >= kExpiredBanGrace;
    });
    write.unlock();
    if (removed != 0) {
        active_bans_.fetch_sub(removed);
    }
}

// Spreads the clean-up over the recorded events: each call moves the shared cursor on by one and
// visits one shard of each table, so no single request pays for a full scan. The ban lock is
// released before the window lock is taken.
void AbuseRegistry::prune_some(Clock::time_point at, Clock::time_point cut) {
    const std::size_t index = prune_cursor_.fetch_add(1) & (kShards - 1);
    prune_bans(index, at);
    WindowShard& shard = window_shards_[index];
    std::unique_lock write(shard.lock);
    if (shard.last_pruned != Clock::time_point{} &&
        at - shard.last_pruned < std::chrono::seconds(1)) {
        return;
    }
    shard.last_pruned = at;
    for (auto it = shard.windows.begin(); it != shard.windows.end();) {
        // The last instant is the latest one added, so if it lies before the cut, the whole window
        // has nothing left to count.
        if (it->second.empty() || it->second.back() < cut) {
            it = shard.windows.erase(it);
        } else {
            ++it;
        }
    }
}

// Locks one shard after another, so under load the sum is not a picture of a single moment.
std::size_t AbuseRegistry::window_count() const {
    std::size_t total = 0;
    for (const WindowShard& shard : window_shards_) {
        std::shared_lock read(shard.lock);
        total += shard.windows.size();
    }
    return total;
}

// Includes bans that have ended but are not yet removed. The shards are read in turn, as in
// window_count.
std::size_t AbuseRegistry::ban_count() const {
    std::size_t total = 0;
    for (const BanShard& shard : ban_shards_) {
        std::shared_lock read(shard.lock);
        total += shard.bans.size();
    }
    return total;
}

// Adds one event to its window and returns true if that led to a ban. With a limit of 3 events in
// 120 seconds and events at 1000, 1050, 1130 and 1140 seconds, the third cuts at 1010 and drops
// the first, leaving two; the fourth cuts at 1020, makes three and bans.
bool AbuseRegistry::count_and_maybe_ban(const std::string& key, Clock::time_point at,
                                        std::uint64_t window, std::uint64_t events,
                                        const boost::asio::ip::address& normalised,
                                        const http::AbuseEvent& event,
                                        const AbuseProtectionConfig& config) {
    WindowShard& shard = window_shard(key);
    std::unique_lock write(shard.lock);
    if (shard.windows.size() >= kMaxWindowsPerShard && !shard.windows.contains(key)) {
        // Full: clients that rotate through addresses (an IPv6 /64 holds 2^64) must not grow
        // the map with the request rate times the window. Some other window goes; it only
        // forgets a count that has not reached its threshold yet.
        shard.windows.erase(shard.windows.begin());
    }
    std::vector<Clock::time_point>& instants = shard.windows[key];
    const auto cut = cutoff(at, window);
    // lower_bound finds the first instant that is not before the cut, so an event exactly as old
    // as the window still counts. It relies on the instants being in ascending order.
    instants.erase(instants.begin(), std::lower_bound(instants.begin(), instants.end(), cut));
    instants.push_back(at);
    if (instants.size() < events) {
        return false;
    }
    // A duration written longer than the clock can count (a configured "forever" saturates at
    // some 292 years) bans until the clock's end; added as it is, it would wrap into the past.
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - at);
    const Clock::time_point expires_at =
        config.ban_duration >= static_cast<std::uint64_t>(room.count())
            ? Clock::time_point::max()
            : at + std::chrono::seconds(static_cast<std::int64_t>(config.ban_duration));
    // The event's message becomes the reason of the ban. This takes a ban lock while the window
    // lock is still held, so code that holds a ban lock must not ask for a window lock.
    store_ban(normalised, BanEntry{event.message, expires_at});
    // Starts the count afresh, so that a client needs the full number of events again once the ban
    // has ended. The reference taken above is invalid from here on.
    shard.windows.erase(key);
    return true;
}

// Returns false without counting when the request has no configuration attached, so the attaching
// has to come before the first event is reported.
bool AbuseRegistry::record_event(const http::AbuseEvent& event, http::HttpContext& context) {
    const AttachedAbuseConfig* attached = context.extensions.get<AttachedAbuseConfig>();
    if (attached == nullptr || !attached->config) {
        return false;
    }
    const AbuseProtectionConfig* config = attached->config.get();
    return record_event_with(event, *config, &context);
}

// Returns true only for the event that triggers a ban. The context serves the log and the metrics
// alone; without one the ban is stored all the same, but silently.
bool AbuseRegistry::record_event_with(const http::AbuseEvent& event,
                                      const AbuseProtectionConfig& config,
                                      http::HttpContext* context) {
    if (!config.enabled) {
        return false;
    }
    const auto normalised = normalise_address(event.client_address);
    if (allowlisted(config, normalised)) {
        return false;
    }
    // Events of a client that is already banned are not counted, so they neither prolong the ban
    // nor fill a window for the time after it.
    if (std::holds_alternative<Banned>(lookup_ban(normalised, config))) {
        return false;
    }
    const auto at = now();
    bool banned = false;
    if (event.kind == http::AbuseEventKind::ErrorRate) {
        // An error-rate event is matched by its status, so without one there is nothing to
        // compare.
        if (!event.status || config.error_rate_thresholds.empty()) {
            return false;
        }
        for (const ErrorRateThreshold& threshold : config.error_rate_thresholds) {
            if (std::find(threshold.status_codes.begin(), threshold.status_codes.end(),
                          *event.status) == threshold.status_codes.end()) {
                continue;
            }
            prune_some(at, cutoff(at, threshold.window));
            if (count_and_maybe_ban(error_rate_key(normalised, threshold), at, threshold.window,
                                    threshold.events, normalised, event, config)) {
                // One ban is enough, so the thresholds after this one do not see the event.
                banned = true;
                break;
            }
        }
    } else {
        // The shard to be pruned also holds windows of other kinds. With the default thresholds,
        // cutting at the 120 seconds of a brute-force event would lose a rate-limit count last
        // touched 200 seconds ago, which its own 300 seconds still cover.
        std::uint64_t widest = 0;
        for (const AbuseThreshold& threshold : config.thresholds) {
            widest = std::max(widest, threshold.window);
        }
        prune_some(at, cutoff(at, widest));
        // The first threshold of the event's kind decides; an event of a kind without a threshold
        // is not counted.
        auto threshold =
            std::find_if(config.thresholds.begin(), config.thresholds.end(),
                         [&](const AbuseThreshold& t) { return t.kind == event.kind; });
        if (threshold == config.thresholds.end()) {
            return false;
        }
        banned = count_and_maybe_ban(window_key(normalised, event.kind), at, threshold->window,
                                     threshold->events, normalised, event, config);
    }
    if (banned && context != nullptr) {
        // The text shows the address as the event gave it, while the attribute holds the
        // normalised form under which the ban was stored.
        obs::emit_request_log(*context, kTarget, obs::log_level::Warn,
                              fmt::format("Ban triggered: IP {} - {}",
                                          http::format_ip(event.client_address), event.message),
                              "Ban triggered",
                              {{"client.address", http::format_ip(normalised)},
                               {"tarvex.abuseban.reason", event.message}});
        emit_metric(*context, "tarvex.abuseban.triggered", "{request}",
                    "Requests that triggered an IP ban.", obs::InstrumentKind::counter(), 1,
                    {{"tarvex.abuseban.reason", event.message}});
        emit_metric(*context, "tarvex.abuseban.active_bans", "{ban}",
                    "Current number of active IP bans.", obs::InstrumentKind::gauge(),
                    active_bans_.load(), {});
    }
    return banned;
}

// Reports the end of a ban that the caller has already taken out of the table, so the gauge sent
// here no longer includes it.
void AbuseRegistry::report_expired(http::HttpContext& context,
                                   const boost::asio::ip::address& normalised,
                                   const std::string& reason) const {
    obs::emit_request_log(
        context, kTarget, obs::log_level::Info,
        fmt::format("Ban expired: IP {} - {}", http::format_ip(normalised), reason), "Ban expired",
        {{"client.address", http::format_ip(normalised)}, {"tarvex.abuseban.reason", reason}});
    emit_metric(context, "tarvex.abuseban.expired", "{ban}", "IP bans that expired.",
                obs::InstrumentKind::counter(), 1, {{"tarvex.abuseban.reason", reason}});
    emit_metric(context, "tarvex.abuseban.active_bans", "{ban}",
                "Current number of active IP bans.", obs::InstrumentKind::gauge(),
                active_bans_.load(), {});
}

// Tells whether the request is to be refused. A ban found to be over is reported and gives false,
// so the request that discovers the end already passes.
bool AbuseRegistry::check_ban(const boost::asio::ip::address& address, http::HttpContext& context) {
    const AttachedAbuseConfig* attached = context.extensions.get<AttachedAbuseConfig>();
    if (attached == nullptr || !attached->config) {
        return false;
    }
    const AbuseProtectionConfig* config = attached->config.get();
    BanLookup result = lookup_ban(address, *config);
    if (std::holds_alternative<Banned>(result)) {
        return true;
    }
    if (auto* expired = std::get_if<Expired>(&result)) {
        // lookup_ban normalises the address for itself, but the report writes what it is given, so
        // the same form is made again here.
        report_expired(context, normalise_address(address), expired->reason);
    }
    return false;
}

}  // namespace tarvex::http_abuseban
