/*
 * Checks build_statsd_line by comparing whole output lines, so a change in prefixing, number
 * format, type suffix or tag order shows up as a text difference. The metric helper makes an event
 * and the line helper runs the builder on it, turning a false return into an empty optional. Tests
 * use either a default config, which gives bare lines, or one with datadog set, which adds tags.
 * State carries over between lines only in the baggage test, which passes its own tracker.
 */
#include "modules/observability-statsd/statsd_line.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace tarvex::statsd {
namespace {

namespace obs = observability;
using Type = obs::InstrumentKind::Type;

// Fills in only name, type, value and unit. Attributes and exemplar context stay at their
// defaults, so tests that need tags set them on the returned event.
obs::MetricEvent metric(obs::FixedText name, Type type, obs::MetricValue value,
                        obs::FixedText unit = {}) {
    obs::MetricEvent m;
    m.name = name;
    m.instrument.type = type;
    m.value = value;
    m.unit = unit;
    return m;
}

// An empty result means the builder returned false and there is nothing to send, which the cases
// tell apart from an empty line.
std::optional<std::string> line(const obs::MetricEvent& m, const StatsdExporterConfig& config,
                                obs::SharedControlPlaneMetadata cp = nullptr,
                                obs::BaggageValueTracker* tally = nullptr) {
    // Without a tally from the caller, each call counts baggage values from zero, so one
    // expectation cannot use up the distinct-value limit of another.
    obs::BaggageValueTracker own;
    std::string out;
    if (!build_statsd_line(out, m, config, cp, tally ? *tally : own))
        return std::nullopt;
    return out;
}

TEST(StatsdLine, PlainLines) {
    StatsdExporterConfig plain;
    StatsdExporterConfig edge;
    // The builder puts a dot of its own between prefix and name, so "edge" gives "edge.tarvex...",
    // while "app." keeps its dot and gives "app..tarvex...".
    edge.prefix = "edge";
    StatsdExporterConfig app;
    app.prefix = "app.";
    StatsdExporterConfig dog;
    dog.datadog = true;
    // Cases point at the config objects declared above, which must outlive the table. An expected
    // nullopt means that no line is produced.
    struct Case {
        obs::MetricEvent metric;
        const StatsdExporterConfig* config;
        std::optional<std::string> expected;
    };
    // The signed and double up-down cases carry an explicit sign, since a signed gauge value is a
    // change and an unsigned one an absolute setting. Large doubles print in full digits: 1e21
    // becomes a 1 with 21 zeros, not an exponent. A double histogram value in seconds is scaled to
    // milliseconds in plain mode, 0.0125 to 12.5, but kept as 0.0125 with type h in datadog mode.
    // Infinity and NaN yield no line.
    const Case cases[] = {
        {metric("tarvex.http.requests", Type::Counter, std::uint64_t{1}), &plain,
         "tarvex.http.requests:1|c"},
        {metric("tarvex.http.requests", Type::Counter, std::uint64_t{1}), &edge,
         "edge.tarvex.http.requests:1|c"},
        {metric("tarvex.http.requests", Type::Counter, std::uint64_t{1}), &app,
         "app..tarvex.http.requests:1|c"},
        {metric("u", Type::UpDownCounter, std::int64_t{1}), &plain, "u:+1|g"},
        {metric("u", Type::UpDownCounter, std::int64_t{-1}), &plain, "u:-1|g"},
        {metric("u", Type::UpDownCounter, 0.5), &plain, "u:+0.5|g"},
        // "u:0|g" would set the gauge to zero: a change of zero sends nothing.
        {metric("u", Type::UpDownCounter, 0.0), &plain, std::nullopt},
        {metric("u", Type::UpDownCounter, -0.0), &plain, std::nullopt},
        {metric("u", Type::UpDownCounter, std::int64_t{0}), &plain, std::nullopt},
        {metric("g", Type::Gauge, 0.0), &plain, "g:0|g"},
        {metric("u", Type::UpDownCounter, std::uint64_t{3}), &plain, "u:3|g"},
        {metric("g", Type::Gauge, 3.0), &plain, "g:3|g"},
        {metric("g", Type::Gauge, 1e21), &plain, "g:1000000000000000000000|g"},
        {metric("h", Type::Histogram, 0.0125, "s"), &plain, "h:12.5|ms"},
        {metric("h", Type::Histogram, 0.0125, "s"), &dog, "h:0.0125|h"},
        {metric("h", Type::Histogram, 2.5, "s"), &plain, "h:2500|ms"},
        {metric("h", Type::Histogram, 12.0, "ms"), &plain, "h:12|ms"},
        {metric("h", Type::Histogram, std::int64_t{2}, "s"), &plain, "h:2|ms"},
        {metric("h", Type::Histogram, INFINITY), &plain, std::nullopt},
        {metric("g", Type::Gauge, std::nan("")), &plain, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(line(c.metric, *c.config), c.expected) << c.metric.name;
}

TEST(StatsdLine, TagsOnlyInDogStatsdMode) {
    auto m = metric("m", Type::Counter, std::uint64_t{1});
    // The values cover string, integer, bool and double formatting. In the last two, the outer
    // spaces are trimmed and the comma, colon, hash and DEL byte become question marks, while the
    // colon inside the key "odd:key" stays.
    m.attributes = {{"method", std::string("GET")},
                    {"status", std::int64_t{200}},
                    {"ok", true},
                    {"ratio", 0.5},
                    {"odd:key", std::string(" a,b:c ")},
                    {"hash", std::string("x#y\x7f")}};
    StatsdExporterConfig plain;
    EXPECT_EQ(line(m, plain), "m:1|c");
    StatsdExporterConfig dog;
    dog.datadog = true;
    // The zone is given before the region but expected after it, and both follow the metric's own
    // attributes.
    auto cp = std::make_shared<const obs::ControlPlaneMetadata>(
        obs::ControlPlaneMetadata{{"zone", "b"}, {"region", "eu"}});
    EXPECT_EQ(line(m, dog, cp),
              "m:1|c|#method:GET,status:200,ok:true,ratio:0.5,odd:key:a?b?c,hash:x?y?,"
              "tarvex_control_plane_region:eu,tarvex_control_plane_zone:b");
}

TEST(StatsdLine, TagValuesNeverAddFieldsOfTheirOwn) {
    // Each value holds a character of the line's own syntax, which must not survive as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"a|@0.001", "a?@0.001"},
        {"b|c:1|ms", "b?c?1?ms"},
        {"c,d:e", "c?d?e"},
        {"f\ng", "f?g"},
    };
    StatsdExporterConfig dog;
    dog.datadog = true;
    for (const auto& [value, tag] : cases) {
        auto m = metric("m", Type::Counter, std::uint64_t{1});
        m.attributes = {{"v", value}};
        // The same value goes through the control-plane path as well, so both sources of tag
        // values must be cleaned alike.
        auto cp = std::make_shared<const obs::ControlPlaneMetadata>(
            obs::ControlPlaneMetadata{{"zone", value}});
        EXPECT_EQ(line(m, dog, cp), "m:1|c|#v:" + tag + ",tarvex_control_plane_zone:" + tag)
            << value;
    }
}

TEST(StatsdLine, BaggageTagsWithCap) {
    StatsdExporterConfig dog;
    dog.datadog = true;
    obs::BaggagePromotionRule rule;
    rule.key = "user";
    // Two distinct values are allowed, so u1 and u2 fill the limit, the repeated u1 still gets its
    // tag, and u3 is the first to lose it.
    rule.max_distinct = 2;
    rule.signals = std::set<obs::BaggageSignal>{obs::BaggageSignal::Metrics};
    dog.baggage_rules = {rule};
    // Shared by all four calls below; with a fresh tracker for each line the limit would never be
    // reached.
    obs::BaggageValueTracker tally;
    std::vector<std::string> lines;
    for (const char* user : {"u1", "u2", "u1", "u3"}) {
        auto m = metric("m", Type::Counter, std::uint64_t{1});
        m.exemplar_context.emplace();
        // The entry "other" matches no rule, so it must not turn up as a tag.
        m.exemplar_context->baggage = std::string("user=") + user + ",other=x";
        lines.push_back(*line(m, dog, nullptr, &tally));
    }
    // Going over the limit drops only the tag; the metric itself is still sent as "m:1|c".
    EXPECT_EQ(lines, (std::vector<std::string>{"m:1|c|#user:u1", "m:1|c|#user:u2", "m:1|c|#user:u1",
                                               "m:1|c"}));
}

}  // namespace
}  // namespace tarvex::statsd
