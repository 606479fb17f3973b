#pragma once

// Promotion of W3C baggage members to metric labels and signal attributes. Exporters parse their
// `baggage` blocks into rules; these routines apply them to a request's baggage value.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvex::observability {

// The signal an exporter is producing when it applies the rules.
enum class BaggageSignal : std::uint8_t { Traces, Metrics, Logs };

// "traces", "metrics" or "logs"; anything else has no signal.
std::optional<BaggageSignal> parse_baggage_signal(std::string_view text);

struct BaggagePromotionRule {
    std::string key;                       // compared exactly
    std::optional<std::string> attribute;  // absent: the key itself
    std::optional<std::uint64_t> max_distinct;
    std::optional<std::set<BaggageSignal>> signals;  // absent: every signal

    bool applies_to(BaggageSignal signal) const { return !signals || signals->contains(signal); }
    const std::string& attribute_name() const { return attribute ? *attribute : key; }
};

// Picks the promoted members out of a baggage header value, in header order, as (attribute
// name, decoded value) pairs. Malformed members are skipped; nothing here fails.
std::vector<std::pair<std::string, std::string>> parse_baggage_header(
    std::string_view header, std::span<const BaggagePromotionRule> rules, BaggageSignal signal);

// Remembers the distinct values passed on per key. Not thread-safe: the owning exporter
// serialises calls on one tracker.
struct BaggageValueTracker {
    std::unordered_map<std::string, std::set<std::string, std::less<>>> seen;
};

// Cleans a promoted value (trimmed, control characters replaced by '?') and bounds the number
// of distinct values per key. No value means the label or attribute is to be left out.
std::optional<std::string> track_baggage_value(BaggageValueTracker& tracker, std::string_view key,
                                               std::string_view value,
                                               std::optional<std::uint64_t> max_distinct);

}  // namespace tarvex::observability
