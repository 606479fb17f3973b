#pragma once

// Purges: PURGE requests, x-litespeed-purge response headers and purges from peer nodes, all
// ending in purge_entries, which removes (or marks stale) the matching entries of one zone,
// journals the change and reports the purge to the control plane.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/http-cache/cache_settings.hpp"
#include "modules/http-cache/store/zone_store.hpp"
#include "types/http/header_map.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_cache {

struct PurgeSelector {
    enum class Kind : std::uint8_t { All, Tag, Url, Path };
    Kind kind = Kind::All;
    std::string text;
    bool operator==(const PurgeSelector&) const = default;
};

struct PurgeInstruction {
    std::vector<PurgeSelector> selectors;
    bool private_scope = false;
    bool stale = false;
    bool operator==(const PurgeInstruction&) const = default;
};

std::vector<PurgeInstruction> parse_litespeed_purge(const http::HeaderMap& headers);

bool entry_matches_instruction(const CacheEntry& entry, const PurgeInstruction& instruction,
                               const std::optional<std::string>& identity,
                               const std::optional<std::string>& host);

struct PurgeResult {
    std::uint64_t total = 0;
    std::uint64_t stale = 0;
    // The last journal frame the purge queued (0: none); the purge is durable once written.
    std::uint64_t journal_sequence = 0;
    // The zone's purge count with this purge (0: no instruction, no purge).
    std::uint64_t purge_count = 0;
};

// Removes or marks stale; propagates to the control plane when asked and configured.
// Metrics and the log record go through the request's emitter (`context` may be null).
PurgeResult purge_entries(ZoneStore& zone, const std::vector<PurgeInstruction>& instructions,
                          const std::optional<std::string>& identity,
                          const http::HttpContext* context,
                          const std::optional<std::string>& host, bool propagate,
                          const CacheSettings& settings);

// Equal secrets, compared through fixed-size digests so that neither length nor content
// leaks through timing.
bool secrets_equal(std::string_view given, std::string_view expected) noexcept;

// The control-plane report body: {"origin":…,"path":…}.
std::string propagation_body(const std::optional<std::string>& node_id, std::string_view path);

}  // namespace tarvex::http_cache
