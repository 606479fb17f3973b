/*
 * Turns x-litespeed-purge header values into purge instructions, applies instructions to one cache
 * zone and passes the purged selectors on to a control plane. The parser yields groups of
 * selectors with a scope and a stale flag, and the matcher decides entry by entry whether an
 * instruction covers it. The purge itself either removes matching entries or replaces them with
 * expired copies, journals each change when the zone has persistence, and reports metrics and a
 * log line. Propagation comes last and runs as a detached coroutine, so its outcome reaches only
 * the log and not the returned result.
 */
#include "modules/http-cache/stage/purge.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <unordered_set>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "core/logger.hpp"
#include "http-client/client.hpp"
#include "modules/http-cache/stage/report.hpp"
#include "modules/http-cache/store/persist/writer.hpp"

namespace tarvex::http_cache {

namespace asio = boost::asio;

namespace {

// Strips spaces and tabs only. The result is a view into the caller's text, so it lives no longer
// than that text; blank input gives an empty view.
std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Supplies the wording for the propagation warning. A status outside the list gets the fallback,
// so 418 is logged as "HTTP 418 <unknown status code>".
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "<unknown status code>";
    }
}

void warn_propagation(const std::string& failure) {
    core::log_message(core::LogLevel::Warn,
                      "Purge propagation to control-plane failed: " + failure);
}

// Sends one POST per path, one after another. The parameters are taken by value because the
// coroutine keeps running after the caller and its settings may be gone. A failed path is logged
// and the loop goes on with the next one; nothing is retried.
asio::awaitable<void> propagate_purge(std::vector<std::string> paths, std::string url,
                                      std::optional<std::string> secret,
                                      std::optional<std::string> node_id) {
    for (const std::string& path : paths) {
        http_client::FetchRequest request;
        request.method = "POST";
        request.url = url;
        request.headers.append("content-type", "application/json");
        if (secret) {
            request.headers.append("x-purge-secret", *secret);
        }
        request.body = propagation_body(node_id, path);
        // The limits apply to each request, not to the whole list, so three paths against a host
        // that never answers can hold the coroutine for about 15 seconds.
        request.timeout = std::chrono::seconds(5);
        request.connect_timeout = std::chrono::seconds(5);
        request.max_response_body = 64 * 1024;
        auto response = co_await http_client::fetch(std::move(request));
        if (!response) {
            // A timeout gets a fixed text; other errors describe themselves. This branch covers
            // requests that got no response, the next one responses outside 200 to 299.
            warn_propagation(response.error().kind() == http_client::UpstreamError::Kind::Timeout
                                 ? std::string("deadline has elapsed")
                                 : response.error().display());
        } else if (response->status < 200 || response->status > 299) {
            warn_propagation(fmt::format("control-plane returned HTTP {} {}", response->status,
                                         reason_phrase(response->status)));
        }
    }
}

// Requires control_plane_url to be set, since it is dereferenced without a check here;
// purge_entries tests it first.
void start_purge_propagation(std::vector<std::string> paths, const CacheSettings& settings) {
    // Without an executor there is nothing to run the coroutine on, so the propagation is dropped
    // with a warning. The purge of the local zone has already happened by then and stands.
    auto executor = persistence_state().executor();
    if (!executor) {
        core::log_message(core::LogLevel::Warn, "Distributed cache purge not yet available");
        return;
    }
    asio::co_spawn(*executor,
                   propagate_purge(std::move(paths), *settings.control_plane_url,
                                   settings.shared_secret, settings.node_id),
                   asio::detached);
}

}  // namespace

// Splits each value at ";" into groups and each group at "," into tokens. For example "private,
// tag=a, tag=b~s; *" gives three instructions: private removal of tag a, private stale marking of
// tag b, and public removal of everything.
std::vector<PurgeInstruction> parse_litespeed_purge(const http::HeaderMap& headers) {
    std::vector<PurgeInstruction> out;
    headers.for_each_value("x-litespeed-purge", [&](std::string_view value) {
        // A value that fails the check is skipped whole; instructions gathered from earlier values
        // are kept.
        if (!is_admissible_value(value)) {
            return true;
        }
        while (true) {
            const std::size_t semi = value.find(';');
            std::string_view group = value.substr(0, semi);
            // Scope and staleness start afresh for each group, so "private" before a ";" does not
            // carry over to the next group.
            bool private_scope = false;
            bool stale = false;
            std::vector<PurgeSelector> normal;
            std::vector<PurgeSelector> stale_list;
            while (true) {
                const std::size_t comma = group.find(',');
                std::string_view token = trim(group.substr(0, comma));
                if (!token.empty()) {
                    if (token == "*") {
                        normal.push_back({PurgeSelector::Kind::All, {}});
                    } else if (token == "stale") {
                        // The flags are read only once the group is complete, so their position
                        // does not matter: "tag=a, stale" and "stale, tag=a" mean the same. If
                        // both "public" and "private" appear, the later one wins.
                        stale = true;
                    } else if (token == "public") {
                        private_scope = false;
                    } else if (token == "private") {
                        private_scope = true;
                    } else {
                        auto* list = &normal;
                        if (token.ends_with("~s")) {
                            // "name ~s" names the tag "name", as "tag=name ~s" does.
                            token = trim(token.substr(0, token.size() - 2));
                            list = &stale_list;
                        }
                        // The prefixes are case-sensitive, and a token without one counts as a
                        // tag, so "news" and "tag=news" give the same selector.
                        if (token.size() >= 4 && token.starts_with("tag=")) {
                            list->push_back(
                                {PurgeSelector::Kind::Tag, std::string(trim(token.substr(4)))});
                        } else if (token.size() >= 4 && token.starts_with("url=")) {
                            list->push_back(
                                {PurgeSelector::Kind::Url, std::string(trim(token.substr(4)))});
                        } else {
                            list->push_back({PurgeSelector::Kind::Tag, std::string(token)});
                        }
                    }
                }
                // This test must come before the prefix is removed: npos + 1 wraps to 0, nothing
                // would be cut off and the loop would never end. The ";" loop below depends on the
                // same order.
                if (comma == std::string_view::npos) {
                    break;
                }
                group.remove_prefix(comma + 1);
            }
            // A group can yield two instructions, because selectors marked "~s" are always stale
            // while the others follow the group's "stale" flag. A group holding only flags yields
            // none.
            if (!normal.empty()) {
                out.push_back({std::move(normal), private_scope, stale});
            }
            if (!stale_list.empty()) {
                out.push_back({std::move(stale_list), private_scope, true});
            }
            if (semi == std::string_view::npos) {
                break;
            }
            value.remove_prefix(semi + 1);
        }
        return true;
    });
    return out;
}

// Scope, host and identity must all fit first; after that a single matching selector is enough. An
// instruction without selectors matches nothing.
bool entry_matches_instruction(const CacheEntry& entry, const PurgeInstruction& instruction,
                               const std::optional<std::string>& identity,
                               const std::optional<std::string>& host) {
    if (entry.private_ != instruction.private_scope) {
        return false;
    }
    // No host means entries of every host qualify.
    if (host && entry.host != *host) {
        return false;
    }
    // The identity narrows private entries only. When one is given, a private entry that has no
    // identity of its own does not match; when none is given, private entries of all identities
    // qualify.
    if (identity && entry.private_ &&
        (!entry.private_identity || *entry.private_identity != *identity)) {
        return false;
    }
    for (const PurgeSelector& selector : instruction.selectors) {
        switch (selector.kind) {
            case PurgeSelector::Kind::All:
                return true;
            case PurgeSelector::Kind::Tag:
                for (const CacheTag& tag : entry.tags) {
                    // The tag's own scope must equal the entry's, so a public tag on a private
                    // entry does not count.
                    if (tag.tag == selector.text && tag.private_ == entry.private_) {
                        return true;
                    }
                }
                break;
            case PurgeSelector::Kind::Url:
                // Url compares the stored request path whole, query included, whereas Path below
                // cuts it at the first "?" or "#". An entry for "/a?x=1" therefore matches Path
                // "/a" but not Url "/a".
                if (entry.request_path == selector.text) {
                    return true;
                }
                break;
            case PurgeSelector::Kind::Path: {
                std::string_view path = entry.request_path;
                // With neither character present, find_first_of returns npos and the whole path is
                // kept.
                path = path.substr(0, path.find_first_of("?#"));
                if (path == selector.text) {
                    return true;
                }
                break;
            }
        }
    }
    return false;
}

// Works through public entries and then private ones, and within each scope removes before it
// marks stale. The context may be null, in which case there is no emitter or trace; identity and
// host are optional filters handed to the matcher.
PurgeResult purge_entries(ZoneStore& zone, const std::vector<PurgeInstruction>& instructions,
                          const std::optional<std::string>& identity,
                          const http::HttpContext* context,
                          const std::optional<std::string>& host, bool propagate,
                          const CacheSettings& settings) {
    namespace obs = observability;
    PurgeResult result;
    if (!instructions.empty()) {
        // The zone's purge counter rises once per call, however many instructions there are, and
        // the result carries the new value. This happens before any entry is touched.
        result.purge_count = zone.purges.fetch_add(1) + 1;
    }
    const obs::ObservabilityEmitter* emitter = context ? context->emitter.get() : nullptr;
    const std::optional<http::TraceContext> trace =
        context ? http::get_request_trace_context(*context) : std::nullopt;
    const std::string& zone_label = zone.label();
    // One pass's counter, then the zone's entries as they stand.
    auto record_purge_metrics = [&](std::uint64_t count, bool private_scope) {
        // A pass that matched nothing emits neither metric; a purge with no match at all is
        // reported separately near the end.
        if (count == 0) {
            return;
        }
        emit_cache_metric(emitter, trace, "tarvex.cache.purges", "{entry}",
                          "Number of cache entries purged via LSCache-compatible controls.",
                          obs::InstrumentKind::counter(), count,
                          {{"tarvex.cache.zone", zone_label},
                           {"tarvex.cache.scope",
                            obs::FixedText(private_scope ? "private" : "public")}});
        emit_cache_metric(emitter, trace, "tarvex.cache.entries", "{entry}",
                          "Number of entries currently stored in the HTTP cache.",
                          obs::InstrumentKind::gauge(), zone.entry_count(),
                          {{"tarvex.cache.zone", zone_label}});
    };
    // Stops at the first instruction that covers the entry, so an entry hit by several
    // instructions is still counted once.
    auto match_any = [&](const CacheEntry& entry,
                         const std::vector<const PurgeInstruction*>& group) {
        for (const auto* instruction : group) {
            if (entry_matches_instruction(entry, *instruction, identity, host)) {
                return true;
            }
        }
        return false;
    };
    // An instruction covers only entries of its own scope, so splitting by scope loses no match
    // and gives each metric a single scope label.
    for (bool private_scope : {false, true}) {
        std::vector<const PurgeInstruction*> removal;
        std::vector<const PurgeInstruction*> stale;
        for (const PurgeInstruction& instruction : instructions) {
            if (instruction.private_scope == private_scope) {
                (instruction.stale ? stale : removal).push_back(&instruction);
            }
        }
        if (!removal.empty()) {
            std::unordered_set<std::string> keys;
            // Matching works on a snapshot and only collects keys; the zone is changed afterwards.
            for (const auto& [key, entry] : zone.snapshot()) {
                if (match_any(*entry, removal)) {
                    keys.insert(key);
                }
            }
            // Several variants can share a base key. The set keeps each base once, so its vary
            // rules are forgotten once, after the removals.
            std::unordered_set<std::string> bases;
            for (const std::string& key : keys) {
                // An entry may have gone since the snapshot. Then remove gives null, and neither a
                // base key nor a journal record is added for it.
                if (EntryPtr removed = zone.remove(key)) {
                    bases.insert(removed->base_key);
                    if (zone.persistence) {
                        // Keeps the highest sequence number of all journal writes in this call,
                        // across both scopes and both kinds of purge.
                        result.journal_sequence = std::max(result.journal_sequence,
                                                           zone.persistence->journal_remove(key));
                    }
                }
            }
            for (const std::string& base : bases) {
                zone.forget_vary_rules(base);
            }
            record_purge_metrics(keys.size(), private_scope);
            result.total += keys.size();
        }
        if (!stale.empty()) {
            std::vector<std::pair<std::string, EntryPtr>> matched;
            // This snapshot is taken after the removals, so an entry covered by both a removal and
            // a stale instruction is normally gone already and not counted twice. The loop
            // variable is not const because keys and pointers are moved out of the snapshot.
            for (auto& [key, entry] : zone.snapshot()) {
                if (match_any(*entry, stale)) {
                    matched.emplace_back(std::move(key), std::move(entry));
                }
            }
            for (const auto& [key, entry] : matched) {
                // The entry is shared, so it is copied and the copy is changed; whoever still
                // holds the old pointer sees it unaltered.
                auto copy = std::make_shared<CacheEntry>(*entry);
                // A zero ttl ends the entry's freshness while its other fields are kept, so it can
                // still be served stale until it is revalidated.
                copy->ttl = 0;
                // Only the entry that was copied is replaced: a response stored meanwhile stays.
                if (zone.replace_if(key, entry, copy) && zone.persistence) {
                    // Journaled only after the replacement took effect, so a copy that lost to a
                    // newer response is never written out.
                    result.journal_sequence = std::max(result.journal_sequence,
                                                       zone.persistence->journal_store(key, *copy));
                }
            }
            record_purge_metrics(matched.size(), private_scope);
            result.total += matched.size();
            // Stale entries are part of the total as well: three removed and two marked stale give
            // a total of 5 with 2 stale, and the log line prints both numbers.
            result.stale += matched.size();
        }
    }
    // With no match the call ends here, so the log line and the propagation below are reached only
    // when at least one entry matched in this zone.
    if (result.total == 0) {
        emit_cache_metric(emitter, trace, "tarvex.cache.zero_purge", "{purge}",
                          "Number of cache purge requests that did not match any entries.",
                          obs::InstrumentKind::counter(), 1,
                          {{"tarvex.cache.zone", zone_label},
                           {"tarvex.cache.scope", obs::FixedText("all")}});
        return result;
    }
    emit_cache_log(
        emitter, trace, obs::log_level::Debug,
        result.stale == 0
            ? fmt::format("Purged {} cache entries", result.total)
            : fmt::format("Purged {} cache entries ({} stale; served stale until revalidated)",
                          result.total, result.stale),
        "Cache purged", {{"cache.purged.count", static_cast<std::int64_t>(result.total)}});
    if (propagate && settings.control_plane_url) {
        std::vector<std::string> paths;
        for (const PurgeInstruction& instruction : instructions) {
            for (const PurgeSelector& selector : instruction.selectors) {
                // Writes selectors in the form the control plane receives: All becomes "*", Tag
                // "news" becomes "tag=news", and Url and Path are sent as their bare text.
                std::string text = selector.kind == PurgeSelector::Kind::All ? std::string("*")
                                   : selector.kind == PurgeSelector::Kind::Tag
                                       ? "tag=" + selector.text
                                       : selector.text;
                // Duplicates are dropped and first-seen order is kept, so each distinct text costs
                // one request even if several instructions name it.
                if (std::find(paths.begin(), paths.end(), text) == paths.end()) {
                    paths.push_back(std::move(text));
                }
            }
        }
        if (!paths.empty()) {
            start_purge_propagation(std::move(paths), settings);
        }
    }
    return result;
}

// Hashing first gives two digests of equal length whatever the input lengths, as CRYPTO_memcmp
// compares a fixed number of bytes. Its running time does not depend on where the digests differ.
bool secrets_equal(std::string_view given, std::string_view expected) noexcept {
    unsigned char a[SHA256_DIGEST_LENGTH];
    unsigned char b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
    return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// Each value is serialized on its own, which quotes and escapes it, and is then placed in a fixed
// template where doubled braces stand for literal ones. Without a node id, path "/a" gives
// {"origin":"unknown","path":"/a"}.
std::string propagation_body(const std::optional<std::string>& node_id, std::string_view path) {
    boost::json::object body;
    body["origin"] = node_id.value_or("unknown");
    body["path"] = path;
    // Member names in byte order: "origin" before "path".
    return fmt::format("{{\"origin\":{},\"path\":{}}}", boost::json::serialize(body["origin"]),
                       boost::json::serialize(body["path"]));
}

}  // namespace tarvex::http_cache
