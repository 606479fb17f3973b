/*
 * Pins down how a baggage header becomes attribute pairs, how the values are cleaned and limited
 * per key, and how signal names are parsed. The header tests pass a rule list and a signal to a
 * parser that takes all its input as arguments. The tracker tests differ in that the tracker
 * carries the values seen from one call to the next, so there the order of calls is part of what
 * is tested.
 */
#include "types/observability/baggage.hpp"

#include <gtest/gtest.h>

namespace tarvex::observability {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// With no attribute the pair is named after the key itself; with no signals the rule applies
// whatever signal is asked for.
BaggagePromotionRule rule(std::string key, std::optional<std::string> attribute = {},
                          std::optional<std::set<BaggageSignal>> signals = {}) {
    return {std::move(key), std::move(attribute), std::nullopt, std::move(signals)};
}

TEST(BaggageHeader, PicksPromotedMembers) {
    const std::vector<BaggagePromotionRule> rules = {
        rule("user_tier"),
        rule("tenant", "tenant.id"),
        rule("name"),
        rule("metrics_only", std::nullopt, std::set{BaggageSignal::Metrics}),
    };
    struct Case {
        const char* header;
        Pairs expected;
    };
    // In the first case the ";" cuts off ttl=60 and region is dropped because no rule names it,
    // leaving user_tier=gold. Results follow the header's order, not the rules': name comes before
    // tenant.id below although the tenant rule is listed first. A malformed escape stays as
    // literal text, while one that decodes to invalid UTF-8 drops the member.
    const Case cases[] = {
        {"user_tier=gold;ttl=60, region=eu", {{"user_tier", "gold"}}},
        {"tenant=acme", {{"tenant.id", "acme"}}},
        {"  user_tier =  silver  ", {{"user_tier", "silver"}}},
        {"name=caf%C3%A9", {{"name", "café"}}},
        {"name=a%FF", {}},       // decodes to invalid UTF-8
        {"name=%ED%A0%80", {}},  // an encoded surrogate is not UTF-8 either
        {"name=%C0%AF", {}},     // overlong form
        {"name=100%, tenant=%zz%4", {{"name", "100%"}, {"tenant.id", "%zz%4"}}},
        {"name=a+b", {{"name", "a+b"}}},  // "+" stays
        {"name=x, name=y", {{"name", "x"}, {"name", "y"}}},
        {"name=a=b", {{"name", "a=b"}}},  // only the first "=" splits
        {"name", {}},                     // no "="
        {"=value", {}},                   // empty key
        {" ;name=x", {}},                 // property cut leaves nothing
        {",,,", {}},
        {"", {}},
        {"Name=x", {}},          // keys compare exactly
        {"metrics_only=1", {}},  // rule is for metrics, we export traces
        {"name=", {{"name", ""}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_baggage_header(c.header, rules, BaggageSignal::Traces), c.expected)
            << c.header;
    }
    // The same header gave nothing for Traces above, so the signal alone decides here.
    EXPECT_EQ(parse_baggage_header("metrics_only=1", rules, BaggageSignal::Metrics),
              (Pairs{{"metrics_only", "1"}}));
}

TEST(BaggageHeader, NoRulesNoPairs) {
    EXPECT_TRUE(parse_baggage_header("user_tier=gold", {}, BaggageSignal::Logs).empty());
}

TEST(BaggageHeader, FirstMatchingRuleWins) {
    // For Traces the first rule is passed over because its signals exclude it, and the second wins
    // over the third. For Logs all three match, yet only one pair comes out.
    const std::vector<BaggagePromotionRule> rules = {
        rule("k", "for_logs", std::set{BaggageSignal::Logs}),
        rule("k", "first_general"),
        rule("k", "second_general"),
    };
    EXPECT_EQ(parse_baggage_header("k=v", rules, BaggageSignal::Traces),
              (Pairs{{"first_general", "v"}}));
    EXPECT_EQ(parse_baggage_header("k=v", rules, BaggageSignal::Logs), (Pairs{{"for_logs", "v"}}));
}

TEST(BaggageTracker, CleansValues) {
    BaggageValueTracker tracker;
    struct Case {
        std::string in;
        std::string out;
    };
    // The explicit length 3 keeps the text after the NUL, which a plain C string would lose.
    const Case cases[] = {
        {"  gold \t", "gold"},
        {"a\nb", "a?b"},
        {std::string("a\0b", 3), "a?b"},
        {"del\x7f", "del?"},
        {"c1\xc2\x85x", "c1?x"},  // U+0085 is a C1 control: one "?" for the character
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xa0\xa0", "\xa0\xa0"},  // stray bytes are no characters and stay as they are
    };
    // All cases share one key and one tracker, with no bound passed, so many distinct values go
    // through.
    for (const Case& c : cases) {
        EXPECT_EQ(track_baggage_value(tracker, "k", c.in, std::nullopt), c.out) << c.in;
    }
    EXPECT_TRUE(tracker.seen.empty()) << "no bound, nothing remembered";
}

TEST(BaggageTracker, BoundsDistinctValuesPerKey) {
    BaggageValueTracker tracker;
    // Gold and silver fill the bound of 2, so bronze is refused, and silver still passes
    // afterwards. A bound of 0 refuses even a key's first value.
    EXPECT_EQ(track_baggage_value(tracker, "tier", "gold", 2), "gold");
    EXPECT_EQ(track_baggage_value(tracker, "tier", "silver", 2), "silver");
    EXPECT_EQ(track_baggage_value(tracker, "tier", "bronze", 2), std::nullopt);
    EXPECT_EQ(track_baggage_value(tracker, "tier", " gold ", 2), "gold")
        << "a known value, after cleaning, still passes";
    EXPECT_EQ(track_baggage_value(tracker, "tier", "silver", 2), "silver");
    EXPECT_EQ(track_baggage_value(tracker, "region", "eu", 2), "eu") << "bounds are per key";
    EXPECT_EQ(track_baggage_value(tracker, "x", "a", 0), std::nullopt);
}

TEST(BaggageSignalNames, Parse) {
    EXPECT_EQ(parse_baggage_signal("traces"), BaggageSignal::Traces);
    EXPECT_EQ(parse_baggage_signal("metrics"), BaggageSignal::Metrics);
    EXPECT_EQ(parse_baggage_signal("logs"), BaggageSignal::Logs);
    // Names match case-sensitively, and an unknown one gives nullopt rather than a default signal.
    EXPECT_EQ(parse_baggage_signal("Traces"), std::nullopt);
}

}  // namespace
}  // namespace tarvex::observability
