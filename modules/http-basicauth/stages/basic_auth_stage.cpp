/*
 * Decides a request in two steps: prepare merges the settings of all scopes and settles whatever
 * needs no password check, then run awaits the slow hash and finish turns its result into an
 * answer. A Prepared object carries the state from one step to the next. The lock-out test runs
 * before and after the awaited check, because other requests can add failures while it waits.
 * Requests share two maps, each behind its own lock: the trackers, one per distinct set of
 * lock-out settings, and the digests of credentials that already passed, which let a repeat skip
 * the hash.
 */
#include "modules/http-basicauth/stages/basic_auth_stage.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/container/small_vector.hpp>

#include "core/duration.hpp"
#include "core/layered_configuration.hpp"
#include "modules/http-basicauth/util/basic_credentials.hpp"
#include "modules/http-basicauth/util/password_verification.hpp"
#include "types/http/abuse_event.hpp"
#include "types/http/header_map.hpp"
#include "types/http/interpolation.hpp"
#include "types/http/ip_address.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/request_log.hpp"

namespace tarvex::http_basicauth {

namespace obs = observability;
using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

namespace {

constexpr std::string_view kTarget = "tarvex-http-basicauth";
// Names both the request attribute and the request log field; set_result writes "success",
// "failure" or "skip" under it.
constexpr std::string_view kResult = "tarvex.basicauth.result";

// The test for a usable user line. has_user, first_user_hash and the lookup in prepare all share
// it, so they agree on which lines count.
bool is_text(const ServerConfigurationValue& value) {
    return value.is_string() || value.is_interpolated();
}

// A value a header may carry: no control byte other than tab.
bool is_clean_header_text(std::string_view text) {
    return http::is_writable_header_value(text);
}

// Whole seconds of a duration value of at least one second; none otherwise. A negative
// integer reads as an unsigned count of seconds.
std::optional<std::uint64_t> whole_seconds(const ServerConfigurationValue& value) {
    if (const std::int64_t* n = value.as_number()) {
        const auto seconds = static_cast<std::uint64_t>(*n);
        return seconds >= 1 ? std::optional(seconds) : std::nullopt;
    }
    auto duration = core::value_as_duration(value);
    if (!duration) {
        return std::nullopt;
    }
    // The cast drops fractions, so 1500 ms gives 1, while 500 ms gives 0 and therefore none.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*duration).count();
    return seconds >= 1 ? std::optional(static_cast<std::uint64_t>(seconds)) : std::nullopt;
}

// Folds one entry over the values gathered so far. The numbers change only where this entry holds
// a usable value, but enabled is written on every call, so a later entry without an argument turns
// protection back on after an earlier one turned it off.
void fold_brute_force(const ServerConfigurationDirectiveEntry& entry, BruteForceSettings& out) {
    const bool* flag = entry.args.empty() ? nullptr : entry.args[0].as_boolean();
    // A missing or non-boolean argument counts as true; only an explicit false disables.
    out.enabled = flag == nullptr || *flag;
    if (!entry.children) {
        return;
    }
    const ServerConfigurationBlock& block = *entry.children;
    if (const auto* list = block.find("max_attempts"); list && !list->empty()) {
        const auto& args = list->front().args;
        if (!args.empty()) {
            // Zero, negative and non-numeric counts are ignored and leave the value from earlier
            // entries, or the default, in place.
            if (const std::int64_t* n = args[0].as_number(); n && *n >= 1) {
                out.max_attempts = static_cast<std::uint64_t>(*n);
            }
        }
    }
    // Pairs each directive name with the field it fills, so both durations follow the same rule:
    // the first line's first argument counts, and anything whole_seconds rejects leaves the field
    // alone.
    for (auto [name, field] :
         {std::pair{"lockout_duration", &out.lockout_duration}, std::pair{"window", &out.window}}) {
        if (const auto* list = block.find(name); list && !list->empty()) {
            const auto& args = list->front().args;
            if (!args.empty()) {
                if (auto seconds = whole_seconds(args[0])) {
                    *field = *seconds;
                }
            }
        }
    }
}

// Whether a users block holds at least one usable user line.
bool has_user(const ServerConfigurationBlock& users) {
    for (const auto& [name, entries] : *users.directives) {
        for (const ServerConfigurationDirectiveEntry& line : entries) {
            if (!line.args.empty() && is_text(line.args[0])) {
                return true;
            }
        }
    }
    return false;
}

// Calls `visit` with the children of every `users` block, in the order the entries were
// collected, until a call returns true.
template <typename Entries, typename Visit>
void visit_user_blocks(const Entries& entries, Visit&& visit) {
    for (const ServerConfigurationDirectiveEntry* entry : entries) {
        // Dereferences children unchecked: callers must pass only entries that have them, which
        // prepare ensures while collecting.
        const auto* users = entry->children->find("users");
        if (users == nullptr) {
            continue;
        }
        for (const ServerConfigurationDirectiveEntry& users_entry : *users) {
            if (users_entry.children && visit(*users_entry.children)) {
                return;
            }
        }
    }
}

// The hash of the first usable user line, in the order the entries were collected.
template <typename Entries>
const ServerConfigurationValue* first_user_hash(const Entries& entries) {
    const ServerConfigurationValue* found = nullptr;
    visit_user_blocks(entries, [&](const auto& users) {
        for (const auto& [name, lines] : *users.directives) {
            for (const ServerConfigurationDirectiveEntry& line : lines) {
                if (!line.args.empty() && is_text(line.args[0])) {
                    // Points into the configuration, so the result is valid only as long as the
                    // layers are held.
                    found = &line.args[0];
                    return true;
                }
            }
        }
        return false;
    });
    return found;
}

// Records the outcome for both the attributes and the request log. The "error.type" attribute is
// added on failure only, so a request that merely lacks credentials is not marked as an error.
void set_result(http::HttpContext& context, std::string_view result, bool failure) {
    http::RequestAttributes& attributes = http::request_attributes_mut(context);
    attributes[kResult] = result;
    if (failure) {
        attributes["error.type"] = std::string_view("auth_failed");
    }
    http::request_log_fields_mut(context)[kResult] = std::string(result);
}

// Picks the proxy or the origin form of the exchange: the header read in prepare, and the header
// and status sent by store_challenge, must all follow this one test. A context without a request
// counts as not CONNECT.
bool is_connect(const http::HttpContext& context) {
    return context.request && context.request->method == "CONNECT";
}

void store_challenge(http::HttpContext& context, std::string_view realm) {
    const bool proxy = is_connect(context);
    const std::string value = challenge_value(realm);
    std::optional<http::HeaderMap> headers;
    // A realm that cannot be written in a header leaves the challenge header out, but the status
    // is still 401 or 407.
    if (is_clean_header_text(value)) {
        headers.emplace();
        headers->append(proxy ? "proxy-authenticate" : "www-authenticate", value);
    }
    context.response = http::HttpResponse::builtin_error(proxy ? 407 : 401, std::move(headers));
}

void store_lockout(http::HttpContext& context, BruteForceTracker& tracker,
                   const boost::asio::ip::address& client) {
    std::optional<http::HeaderMap> headers;
    // When the tracker reports no remaining time, the 429 goes out without retry-after.
    if (auto remaining = tracker.lockout_remaining(client)) {
        headers.emplace();
        headers->append("retry-after", std::to_string(*remaining));
    }
    context.response = http::HttpResponse::builtin_error(429, std::move(headers));
}

void report_abuse(http::HttpContext& context, const std::optional<boost::asio::ip::address>& client,
                  std::string message) {
    http::AbuseEventSink* sink = http::abuse_event_sink();
    // Without a sink or a known client address there is nobody to report to or about, so the event
    // is dropped.
    if (sink == nullptr || !client) {
        return;
    }
    http::AbuseEvent event;
    event.message = std::move(message);
    event.client_address = *client;
    event.kind = http::AbuseEventKind::BruteForceFailure;
    sink->record_event(event, context);
}

}  // namespace

std::string challenge_value(std::string_view realm) {
    std::string value;
    // The fixed text takes 31 characters, so 40 spare ones avoid a second allocation: the default
    // realm of 17 gives a value of 48 within 57 reserved.
    value.reserve(realm.size() + 40);
    value.append("Basic realm=\"").append(realm).append("\", charset=\"UTF-8\"");
    return value;
}

// State handed from prepare to the password check and finish; it lives in run's coroutine frame
// across the await. The realm view points either at the default or into the configuration, which
// is why the layers are held here. At most one of hash and dummy_hash is set, and whether hash is
// set is what tells a known user from an unknown one, even when the string in it is empty.
struct BasicAuthStage::Prepared {
    // Keeps the blocks that the views below point into.
    std::shared_ptr<const core::ConfigurationLayers> layers;
    std::string_view realm = kDefaultRealm;
    std::shared_ptr<BruteForceTracker> tracker;
    std::optional<boost::asio::ip::address> client;
    BasicCredentials credentials;
    // The user's hash string; none for an unknown user name.
    std::optional<std::string> hash;
    // For an unknown user name: the hash string its dummy check runs against.
    std::optional<std::string> dummy_hash;
};

// RAND_bytes returns 1 on success. Otherwise the key stays unset, credentials_digest gives empty
// strings, and every check takes the slow path instead of using a predictable key.
BasicAuthStage::BasicAuthStage(BruteForceTracker::Now now) : now_(std::move(now)) {
    verified_key_set_ =
        RAND_bytes(verified_key_.data(), static_cast<int>(verified_key_.size())) == 1;
}

std::string BasicAuthStage::credentials_digest(std::string_view user, std::string_view password,
                                               std::string_view hash) const {
    if (!verified_key_set_) {
        return {};
    }
    // Lengths first, so that no two different triples give the same bytes.
    std::string data = fmt::format("{}:{}:{}:", user.size(), password.size(), hash.size());
    // For example, user "ab", password "c" and hash "xy" give "2:1:2:abcxy", while "a", "bc" and
    // "xy" give "1:2:2:abcxy"; without the lengths both would be "abcxy".
    data.append(user).append(password).append(hash);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool made =
        HMAC(EVP_sha256(), verified_key_.data(), static_cast<int>(verified_key_.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
             &length) != nullptr;
    OPENSSL_cleanse(data.data(), data.size());
    // The digest is 32 raw bytes, not hex text. Empty means failure, and run neither looks up nor
    // stores an empty digest.
    return made ? std::string(reinterpret_cast<const char*>(out), length) : std::string();
}

bool BasicAuthStage::verified_before(const std::string& digest) {
    std::shared_lock lock(verified_lock_);
    return verified_.contains(digest);
}

void BasicAuthStage::remember_verified(std::string digest) {
    std::unique_lock lock(verified_lock_);
    // A full set is emptied as a whole: with 4096 digests held, the next call leaves just its own.
    // Losing a digest costs one more slow check and never changes an answer. Two requests with the
    // same credentials may both get here, and the set keeps one copy.
    if (verified_.size() >= max_verified) {
        verified_.clear();
    }
    verified_.insert(std::move(digest));
}

// Lock-outs are keyed on the context's remote address, so the client address stage has to come
// first. Both proxy stages come later, so a refused request is answered here before their turn.
std::vector<core::StageConstraint> BasicAuthStage::constraints() const {
    return {core::StageConstraint::after("client_ip_from_header"),
            core::StageConstraint::before("forward_proxy"),
            core::StageConstraint::before("reverse_proxy")};
}

bool BasicAuthStage::is_applicable(const ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "basic_auth");
}

// Looks only for the directive, in any layer of this request's configuration. A request that is
// not skipped can still pass through prepare unchecked, when no scope has a usable user.
bool BasicAuthStage::skips(const http::HttpContext& context) const {
    bool found = false;
    context.configuration.visit_layers([&](const ServerConfigurationBlock& block) {
        found = block.has("basic_auth");
        return found;
    });
    return !found;
}

// Scopes whose merged settings are equal get the same tracker, so failures in one count in the
// other. A tracker is made even when protection is disabled; the flag reaches it with the
// settings.
std::shared_ptr<BruteForceTracker> BasicAuthStage::tracker_for(const BruteForceSettings& settings) {
    {
        std::shared_lock read(trackers_lock_);
        if (auto it = trackers_.find(settings); it != trackers_.end()) {
            return it->second;
        }
    }
    std::unique_lock write(trackers_lock_);
    // Another thread may have filled the slot between the two locks. Looking it up again under the
    // exclusive lock keeps that tracker, so no counts are split between two.
    auto& slot = trackers_[settings];
    if (!slot) {
        slot = std::make_shared<BruteForceTracker>(settings, now_);
    }
    return slot;
}

// The order of the steps matters: merge the settings, get their tracker, read the header, test the
// lock-out, and only then look up the user. Returning none means that run must go on to check the
// password.
std::optional<core::StageResult> BasicAuthStage::prepare(http::HttpContext& context,
                                                         Prepared& prepared) {
    boost::container::small_vector<const ServerConfigurationDirectiveEntry*, 4> entries;
    core::for_each_directive_entry(context.configuration, "basic_auth",
                                   [&](const ServerConfigurationDirectiveEntry& entry) {
                                       if (entry.children) {
                                           entries.push_back(&entry);
                                       }
                                   });
    if (entries.empty()) {
        return core::StageControl::Continue;
    }
    // Taken before any view into the configuration is stored, so that the realm stays valid while
    // the password check is awaited.
    prepared.layers = context.configuration.shared_layers();

    // Entries come innermost first and later ones override: the outermost scope that sets
    // the realm or the lock-out values wins, and users of every scope count.
    BruteForceSettings brute_force;
    bool any_user = false;
    for (const ServerConfigurationDirectiveEntry* entry : entries) {
        const ServerConfigurationBlock& block = *entry->children;
        if (const auto* realms = block.find("realm"); realms && !realms->empty()) {
            const auto& args = realms->front().args;
            if (!args.empty()) {
                if (const std::string* realm = args[0].as_string()) {
                    prepared.realm = *realm;
                }
            }
        }
        if (const auto* users = block.find("users")) {
            for (const ServerConfigurationDirectiveEntry& users_entry : *users) {
                if (!any_user && users_entry.children) {
                    // One usable line in any scope is enough; later blocks are then not searched.
                    any_user = has_user(*users_entry.children);
                }
            }
        }
        if (const auto* protections = block.find("brute_force_protection")) {
            for (const ServerConfigurationDirectiveEntry& protection : *protections) {
                fold_brute_force(protection, brute_force);
            }
        }
    }
    // With no usable user in any scope there is nothing to check against, and the request
    // continues without a challenge.
    if (!any_user) {
        return core::StageControl::Continue;
    }
    // Needs the fully merged settings, since they are the key that selects the tracker.
    prepared.tracker = tracker_for(brute_force);
    if (context.remote_address) {
        // An IPv4 client seen through an IPv6 socket then counts as the same address as over IPv4.
        // Without a remote address client stays none, and failures are neither counted nor
        // reported.
        prepared.client = http::unmap_ipv4(context.remote_address->ip);
    }

    std::optional<std::string_view> header;
    if (context.request) {
        header = context.request->headers.find(is_connect(context) ? "proxy-authorization"
                                                                   : "authorization");
    }
    // A missing header is how a browser's first request usually looks, so it gets the challenge,
    // is recorded as "skip" and counts as no failure. This comes before the lock-out test, so a
    // locked-out client that sends no credentials gets 401 or 407, not 429.
    if (!header || !http::is_text_header_value(*header)) {
        store_challenge(context, prepared.realm);
        set_result(context, "skip", false);
        return core::StageControl::Stop;
    }
    auto credentials = parse_basic_credentials(*header);
    // Credentials that cannot be parsed are recorded as a failure, but the tracker is not told, as
    // there is no guess to count.
    if (!credentials) {
        store_challenge(context, prepared.realm);
        set_result(context, "failure", true);
        return core::StageControl::Stop;
    }
    // Runs before the credentials are stored in prepared; with checked left false,
    // refuse_if_locked does not read them.
    if (auto locked = refuse_if_locked(context, prepared)) {
        return locked;
    }
    prepared.credentials = std::move(*credentials);

    // The hash of the user name, the outermost scope's when several scopes name it.
    const ServerConfigurationValue* hash = nullptr;
    // Returning false keeps the walk going through every block, so the last usable line wins: if
    // an inner scope gives the user hash A and an outer one hash B, B is used.
    visit_user_blocks(entries, [&](const auto& users) {
        if (const auto* lines = users.find(prepared.credentials.user)) {
            for (const ServerConfigurationDirectiveEntry& line : *lines) {
                if (!line.args.empty() && is_text(line.args[0])) {
                    hash = &line.args[0];
                }
            }
        }
        return false;
    });
    if (hash != nullptr) {
        prepared.hash = http::interpolate_request_value(*hash, context);
        // Set to an empty string rather than left as none, because none would make run and finish
        // treat a configured user as unknown.
        if (!prepared.hash) {
            prepared.hash.emplace();  // never verifies
        }
    } else if (const ServerConfigurationValue* known = first_user_hash(entries)) {
        // An unknown name is checked against the hash string of a user the scope has: its
        // cost (digest, rounds, key length) is a real check's, whatever the configured hashes
        // cost. The fixed dummy hash would tell names apart wherever they cost less or more.
        prepared.dummy_hash = http::interpolate_request_value(*known, context);
    }
    return std::nullopt;
}

// Called from prepare before the password check and from run after it. A request refused here does
// not go through record_failure, so it adds nothing to the tracker's count.
std::optional<core::StageResult> BasicAuthStage::refuse_if_locked(http::HttpContext& context,
                                                                  Prepared& prepared,
                                                                  bool checked) {
    if (!prepared.client || !prepared.tracker->is_locked(*prepared.client)) {
        return std::nullopt;
    }
    if (checked) {
        // A guess that was checked still counts towards an abuse ban; a right one counts as a
        // wrong one would, so that the count tells nothing either.
        const std::string user = escape_for_log(prepared.credentials.user);
        // Only the message depends on whether the user exists; the response below is the same in
        // both cases.
        report_abuse(context, prepared.client,
                     prepared.hash
                         ? fmt::format("Brute-force failure for user '{}'", user)
                         : fmt::format("Brute-force failure for unknown user '{}'", user));
    }
    const std::string address = http::format_ip(*prepared.client);
    obs::emit_request_log(
        context, kTarget, obs::log_level::Warn,
        fmt::format("basicauth: IP '{}' locked (brute-force protection)", address),
        "Basic auth client locked", {{"client.address", address}});
    store_lockout(context, *prepared.tracker, *prepared.client);
    set_result(context, "failure", true);
    return core::StageControl::Stop;
}

core::StageResult BasicAuthStage::finish(http::HttpContext& context, Prepared& prepared,
                                         bool verified) {
    // Made before the raw name is moved into auth_user below. Logs and attributes get this escaped
    // copy, while auth_user receives the name as it was sent.
    const std::string user = escape_for_log(prepared.credentials.user);
    // Requires a configured hash as well as a passed check, so a match against a dummy hash can
    // never log anyone in.
    if (prepared.hash && verified) {
        obs::emit_request_log(context, kTarget, obs::log_level::Debug,
                              fmt::format("basicauth: user '{}' authenticated successfully", user),
                              "Basic auth succeeded", {{"user.name", user}});
        context.auth_user = std::move(prepared.credentials.user);
        set_result(context, "success", false);
        http::request_attributes_mut(context)["user.name"] = user;
        return core::StageControl::Continue;
    }
    if (!prepared.hash) {
        if (prepared.client) {
            // The result is not needed here: unlike the branch for known users, this log line does
            // not mention a new lock-out.
            prepared.tracker->record_failure(*prepared.client);
        }
        report_abuse(context, prepared.client,
                     fmt::format("Brute-force failure for unknown user '{}'", user));
        obs::emit_request_log(
            context, kTarget, obs::log_level::Warn,
            fmt::format("basicauth: authentication failed for unknown user '{}'", user),
            "Basic auth failed for unknown user", {{"user.name", user}});
    } else {
        // The failure that triggers the lock-out still gets the ordinary challenge below; later
        // requests with credentials get the 429. Without a client address nothing is recorded and
        // locked is false.
        const bool locked = prepared.client && prepared.tracker->record_failure(*prepared.client);
        report_abuse(context, prepared.client,
                     fmt::format("Brute-force failure for user '{}'", user));
        const std::string address = prepared.client ? http::format_ip(*prepared.client) : "";
        obs::emit_request_log(
            context, kTarget, obs::log_level::Warn,
            fmt::format("basicauth: authentication failed for user '{}'{}", user,
                        locked ? fmt::format(" (client {} now locked)", address) : ""),
            "Basic auth failed",
            {{"user.name", user},
             {"client.address", address},
             {"tarvex.basicauth.locked", locked}});
    }
    // Both failure branches end in the same response, so it does not show whether the user name
    // exists.
    store_challenge(context, prepared.realm);
    set_result(context, "failure", true);
    return core::StageControl::Stop;
}

// Gives the outcome at once when no password check is needed. When it returns none, the prepared
// state is thrown away and run builds it again from the start.
std::optional<core::StageResult> BasicAuthStage::run_now(http::HttpContext& context) {
    Prepared prepared;
    return prepare(context, prepared);
}

boost::asio::awaitable<core::StageResult> BasicAuthStage::run(http::HttpContext& context) {
    Prepared prepared;
    if (auto decided = prepare(context, prepared)) {
        co_return *decided;
    }
    // An unknown user name costs as much as a real check, so that the answer's timing does
    // not tell which names exist. Its result is ignored.
    const bool known = prepared.hash.has_value();
    std::string digest;
    // Digests are made for configured users only, so a dummy check is never looked up or
    // remembered.
    if (known) {
        digest = credentials_digest(prepared.credentials.user, prepared.credentials.password,
                                    *prepared.hash);
        // A hit skips both the slow hash and the second lock-out test; prepare has already tested
        // the lock-out and nothing has been awaited since.
        if (!digest.empty() && verified_before(digest)) {
            co_return finish(context, prepared, true);
        }
    }
    // Named arguments: g++ 12 mishandles class temporaries inside a co_await expression.
    std::string password = known ? prepared.credentials.password : std::string(DUMMY_PASSWORD);
    // DUMMY_HASH is the last resort, reached when the borrowed hash string could not be
    // interpolated. prepare goes on only if some usable user line exists, so there is always one
    // to borrow.
    std::string hash = known                 ? *prepared.hash
                       : prepared.dummy_hash ? std::move(*prepared.dummy_hash)
                                             : std::string(DUMMY_HASH);
    const bool verified = co_await verify_password_limited(std::move(password), std::move(hash));
    // Checks queue behind the slow hash: a client that sends many guesses at once has them
    // all past the lock-out test before the first failure is counted. One whose address was
    // locked out meanwhile gets the lock-out answer, right password or wrong, so that the
    // guesses sent beside the locking ones tell nothing.
    if (auto locked = refuse_if_locked(context, prepared, true)) {
        co_return *locked;
    }
    // Comes after the lock-out test, so a right password sent from an address locked out meanwhile
    // is not remembered.
    if (known && verified && !digest.empty()) {
        remember_verified(std::move(digest));
    }
    co_return finish(context, prepared, known && verified);
}

}  // namespace tarvex::http_basicauth
