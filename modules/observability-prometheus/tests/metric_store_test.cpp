/*
 * Checks the metric store and its registry by what they expose: samples go in through a
 * PrometheusMetricStore, and the encoded text or protobuf is read back. The smaller tests look for
 * single lines, such as a value, a label set or a help text. The larger ones compare whole
 * expositions: a store scraped between samples, or fed gathered points, must read exactly like a
 * fresh store given the same samples one by one. Two tests also hold earlier scrapes while later
 * ones run, to show that their bytes stay as they were.
 */
#include "modules/observability-prometheus/metric_store.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/runtime.hpp"
#include "core/server_counters.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::prometheus {
namespace {

namespace obs = observability;
using Type = obs::InstrumentKind::Type;

// Builds the barest event of a kind. Attributes, bucket boundaries and the exemplar context keep
// their defaults, and tests that need them set them on the result.
obs::MetricEvent metric(obs::FixedText name, Type type, obs::MetricValue value) {
    obs::MetricEvent m;
    m.name = name;
    m.instrument.type = type;
    m.value = value;
    return m;
}

// A registry with one store feeding it. The registry is declared first because members are
// initialized in that order and the store's initializer reads it.
struct Fixture {
    std::shared_ptr<MetricRegistry> registry = std::make_shared<MetricRegistry>();
    PrometheusMetricStore store;

    explicit Fixture(bool native = false, std::vector<obs::BaggagePromotionRule> rules = {},
                     obs::SharedControlPlaneMetadata cp = nullptr)
        : store(registry, std::move(rules), std::move(cp), native) {}

    // Encodes everything under the registry's shared lock, which the caller of encode_text takes;
    // the tests call scrape and scrape_text without it.
    std::string text() const {
        std::string out;
        std::shared_lock lock(registry->mutex());
        registry->encode_text(out);
        return out;
    }
};

// The value line of a single-series family.
std::string line_of(const std::string& text, const std::string& prefix) {
    // The newline ties the match to the start of a line, so that "m " is not found inside "# TYPE
    // m gauge". An unknown prefix gives an empty string, which then fails the comparison.
    auto at = text.find("\n" + prefix);
    if (at == std::string::npos)
        return {};
    auto end = text.find('\n', at + 1);
    return text.substr(at + 1, end - at - 1);
}

TEST(MetricStore, ValuesByKindAndValueType) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Type type;
        std::vector<obs::MetricValue> values;
        std::string expected;  // the sample line, or empty when nothing is recorded
    };
    // Counters take unsigned and floating values but no negative, NaN or signed one; up-down
    // counters take signed and floating values but no unsigned one; histograms refuse signed ones.
    // Sums are printed in their shortest form, so 2.9 + 0.1 reads 3. The largest 64-bit unsigned
    // value, 2^64 - 1, has no exact double and reads as 2^64.
    const Case cases[] = {
        {Type::Counter, {-0.5}, ""},
        {Type::Counter, {2.9}, "m_total 2.9"},
        {Type::Counter, {2.9, 0.1}, "m_total 3"},
        {Type::Counter, {nan}, ""},
        {Type::Counter, {std::uint64_t{7}, 0.5}, "m_total 7.5"},
        {Type::Counter, {std::int64_t{5}}, ""},
        {Type::Gauge, {0.7}, "m 0.7"},
        {Type::Gauge, {-3.9}, "m -3.9"},
        {Type::Gauge, {std::numeric_limits<std::uint64_t>::max()}, "m 18446744073709551616"},
        {Type::Gauge, {std::int64_t{-4}}, "m -4"},
        {Type::UpDownCounter, {std::int64_t{1}, std::int64_t{1}, std::int64_t{-3}}, "m -1"},
        {Type::UpDownCounter, {0.5, 0.25}, "m 0.75"},
        {Type::UpDownCounter, {std::uint64_t{1}}, ""},
        {Type::Histogram, {std::int64_t{1}}, ""},
    };
    for (const auto& c : cases) {
        // A new store for each case, since the name "m" stays with the kind that used it first.
        Fixture f;
        for (const auto& v : c.values)
            f.store.record(metric("m", c.type, v));
        std::string text = f.text();
        if (c.expected.empty()) {
            // Looks for sample lines only: the newline before "m" passes over lines starting with
            // '#'.
            EXPECT_EQ(text.find("\nm"), std::string::npos) << text;
        } else {
            // The prefix is the expected name with its space: for "m_total 2.9" the first eight
            // characters, "m_total ". The space keeps longer names from matching.
            EXPECT_EQ(line_of(text, c.expected.substr(0, c.expected.find(' ') + 1)), c.expected)
                << text;
        }
    }
}

TEST(MetricStore, FamiliesShapesAndNames) {
    Fixture f;
    auto plain = metric("http.requests", Type::Counter, std::uint64_t{1});
    // The first sample has no labels, which makes the family a single series; the labelled one
    // after it then raises the same value to 2.
    f.store.record(plain);
    auto labelled = plain;
    labelled.attributes = {{"http.method", std::string("GET")}};
    f.store.record(labelled);  // the single series takes it, labels ignored
    f.store.record(metric("http.requests", Type::Gauge, 3.0));  // another kind: dropped
    // Names of other characters, a leading digit, a family already taken, "_total" at the end.
    f.store.record(metric("9 lives/x", Type::Gauge, 1.0));
    // Spelled differently but the same name once the dot of "http.requests" has become an
    // underscore, so the gauge finds the family taken and is dropped.
    f.store.record(metric("http_requests", Type::Gauge, 1.0));
    // The ending is taken off the family name and put back on the sample line, so it does not
    // appear twice.
    f.store.record(metric("tarvex.tls.handshake.total", Type::Counter, std::uint64_t{2}));
    const std::string text = f.text();
    EXPECT_NE(text.find("# TYPE http_requests counter\n"), std::string::npos);
    EXPECT_NE(text.find("\nhttp_requests_total 2\n"), std::string::npos);
    // Each character that is not allowed becomes an underscore, and the leading digit gets one in
    // front.
    EXPECT_NE(text.find("\n_9_lives_x 1\n"), std::string::npos);
    EXPECT_EQ(text.find("\nhttp_requests 1\n"), std::string::npos);
    EXPECT_NE(text.find("# TYPE tarvex_tls_handshake counter\n"), std::string::npos);
    EXPECT_NE(text.find("\ntarvex_tls_handshake_total 2\n"), std::string::npos);
}

TEST(MetricStore, LabelsFromAttributesBaggageAndControlPlane) {
    obs::BaggagePromotionRule rule;
    rule.key = "user";
    // Users a and b fill the two places. c comes third and is counted without the label, while the
    // second a is already known and raises its series to 2.
    rule.max_distinct = 2;
    rule.signals = std::set<obs::BaggageSignal>{obs::BaggageSignal::Metrics};
    // Listed with zone before az, yet exposed the other way round, in key order.
    auto cp = std::make_shared<const obs::ControlPlaneMetadata>(
        obs::ControlPlaneMetadata{{"zone", "eu"}, {"az", "1"}});
    Fixture f(false, {rule}, cp);
    for (const char* user : {"a", "b", "c", "a"}) {
        auto m = metric("m", Type::Counter, std::uint64_t{1});
        // One attribute for each conversion: outer white space is trimmed, an inner tab or newline
        // becomes '?', true becomes 1, and quotes and backslashes are escaped. The last key turns
        // into the same label name as the first and is left out, so the first value stands.
        m.attributes = {{"http.method", std::string("  GET\n")},
                        {"v", std::string("a\tb")},
                        {"ok", true},
                        {"n", std::int64_t{-2}},
                        {"f", 0.25},
                        {"quote", std::string("say \"hi\"\\\n!")},
                        {"http_method", std::string("repeated")}};
        m.exemplar_context.emplace();
        m.exemplar_context->baggage = std::string("user=") + user;
        f.store.record(m);
    }
    const std::string text = f.text();
    const std::string common =
        "http_method=\"GET\",v=\"a?b\",ok=\"1\",n=\"-2\",f=\"0.25\",quote=\"say \\\"hi\\\"\\\\?!\"";
    const std::string tail = ",tarvex_control_plane_az=\"1\",tarvex_control_plane_zone=\"eu\"}";
    EXPECT_NE(text.find("m_total{" + common + ",user=\"a\"" + tail + " 2\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("m_total{" + common + ",user=\"b\"" + tail + " 1\n"), std::string::npos);
    EXPECT_NE(text.find("m_total{" + common + tail + " 1\n"), std::string::npos);  // c: capped
}

TEST(MetricStore, CapOfZeroPromotesNothingAndManyValuesStayBounded) {
    obs::BaggagePromotionRule zero{.key = "z", .attribute = {}, .max_distinct = 0, .signals = {}};
    obs::BaggagePromotionRule ten{.key = "u", .attribute = {}, .max_distinct = 10, .signals = {}};
    Fixture f(false, {zero, ten});
    // The values v0 to v9 take the ten places, and the other 99990 samples all land in the one
    // series without the label.
    for (int i = 0; i < 100000; ++i) {
        auto m = metric("m", Type::Counter, std::uint64_t{1});
        m.exemplar_context.emplace();
        // Both keys come in the same baggage text, so the refused one must not keep the other from
        // being promoted.
        m.exemplar_context->baggage = "z=x,u=v" + std::to_string(i);
        f.store.record(m);
    }
    const std::string text = f.text();
    std::size_t series = 0;
    // Every series has one line starting with this name, so counting the matches counts the
    // series.
    for (std::size_t at = text.find("\nm_total"); at != std::string::npos;
         at = text.find("\nm_total", at + 1))
        ++series;
    EXPECT_EQ(series, 11u);  // ten values and the series without the label
    EXPECT_EQ(text.find("z=\""), std::string::npos);
}

TEST(MetricStore, HistogramBuckets) {
    // Unordered, with NaN, infinity and a repeated 0.5: what remains as finite bounds is 0.1 and
    // 0.5.
    auto bounds = std::make_shared<const std::vector<double>>(
        std::vector<double>{0.5, std::nan(""), INFINITY, 0.1, 0.5});
    {
        // Without native histograms the event's own boundaries are ignored. Buckets are
        // cumulative, so 0.05 is missing at 0.005 and counted at 10.
        Fixture classic(false);
        auto m = metric("h", Type::Histogram, 0.05);
        m.instrument.bucket_boundaries = bounds;
        classic.store.record(m);
        const std::string text = classic.text();
        EXPECT_NE(text.find("h_bucket{le=\"0.005\"} 0\n"), std::string::npos);  // defaults
        EXPECT_NE(text.find("h_bucket{le=\"10\"} 1\n"), std::string::npos);
    }
    Fixture native(true);
    auto m = metric("h", Type::Histogram, 0.05);
    m.instrument.bucket_boundaries = bounds;
    native.store.record(m);
    // This event and the next bring no boundaries of their own; the buckets made by the first
    // sample stay in use.
    native.store.record(metric("h", Type::Histogram, std::uint64_t{3}));
    native.store.record(metric("h", Type::Histogram, std::nan("")));
    const std::string text = native.text();
    // 0.05 falls into the first bucket, 3 lies above both bounds, and NaN counts only towards
    // +Inf. The sum leaves NaN out: 0.05 + 3 = 3.05, although the count is 3.
    EXPECT_NE(text.find("h_bucket{le=\"0.1\"} 1\nh_bucket{le=\"0.5\"} 1\nh_bucket{le=\"+Inf\"} 3\n"
                        "h_sum 3.05\nh_count 3\n"),
              std::string::npos)
        << text;
}

TEST(MetricStore, NegativeSumsLeaveOutSumAndCount) {
    // The single observation makes the sum -1, so both lines are left out while the buckets still
    // show the sample.
    Fixture f(true);
    auto m = metric("h", Type::Histogram, -1.0);
    f.store.record(m);
    const std::string text = f.text();
    EXPECT_NE(text.find("h_bucket{le=\"+Inf\"} 1\n"), std::string::npos);
    EXPECT_EQ(text.find("h_sum"), std::string::npos);
    EXPECT_EQ(text.find("h_count"), std::string::npos);
}

TEST(MetricStore, Exemplars) {
    Fixture f;
    auto sampled = metric("c", Type::Counter, std::uint64_t{1});
    sampled.exemplar_context.emplace();
    std::fill(sampled.exemplar_context->trace_id.begin(), sampled.exemplar_context->trace_id.end(),
              'a');
    std::fill(sampled.exemplar_context->span_id.begin(), sampled.exemplar_context->span_id.end(),
              'b');
    // Marks the trace as sampled, the usual meaning of the lowest flag bit.
    sampled.exemplar_context->flags = 1;
    f.store.record(sampled);
    // The number after the ids is the value of the sample that carried the exemplar, here the
    // increment of 1, not the counter's total.
    EXPECT_NE(f.text().find("c_total 1 # {trace_id=\"" + std::string(32, 'a') + "\",span_id=\"" +
                            std::string(16, 'b') + "\"} 1\n"),
              std::string::npos);
    f.store.record(metric("c", Type::Counter, std::uint64_t{1}));  // without one: removed
    EXPECT_NE(f.text().find("c_total 2\n"), std::string::npos);

    // Copies the trace context along with the event, so only name, kind and value have to change.
    auto observed = sampled;
    observed.name = "h";
    observed.instrument.type = Type::Histogram;
    observed.value = 0.3;
    f.store.record(observed);
    f.store.record(metric("h", Type::Histogram, 0.3));  // keeps the bucket's exemplar
    // The count of 2 shows that the second observation reached the same bucket. Unlike a counter,
    // a histogram does not lose its exemplar to a later sample without one.
    EXPECT_NE(f.text().find("h_bucket{le=\"0.5\"} 2 # {trace_id="), std::string::npos);
}

TEST(MetricStore, HelpTexts) {
    struct Case {
        obs::FixedText description, unit;
        std::string expected;
    };
    const Case cases[] = {
        {"Total bytes.", "By", "Total bytes (unit: By)"},
        {"...", "By", " (unit: By)"},
        {"...", "", ""},
        {"", "", "No description provided"},
        {"Requests...", "", "Requests"},
    };
    for (const auto& c : cases) {
        auto m = metric("m", Type::Gauge, 1.0);
        m.description = c.description;
        m.unit = c.unit;
        EXPECT_EQ(build_help_text(m), c.expected);
    }
    Fixture f;
    auto m = metric("m", Type::Gauge, 1.0);
    m.description = "Line\nbreak \\ here";
    f.store.record(m);
    // In the exposed line the newline and the backslash are escaped, and a full stop closes the
    // text.
    EXPECT_NE(f.text().find("# HELP m Line\\nbreak \\\\ here.\n"), std::string::npos);
}

// Scrapes reuse the text of series that did not change: after any further sample, every scrape
// must read exactly what a store given all the samples at once reads.
TEST(MetricStore, ScrapesBetweenSamplesReadWhatOneScrapeAtTheEndReads) {
    const std::vector<obs::MetricEvent> samples = [] {
        std::vector<obs::MetricEvent> list;
        // Five samples a round, fifteen in all, mixing every kind. The first "requests" sample is
        // unlabelled, so the labelled one adds to the same series and each round raises it by 2.5.
        // The "active" steps of -1, 0 and 1 include one that leaves the value unchanged.
        for (int round = 0; round < 3; ++round) {
            list.push_back(metric("requests", Type::Counter, std::uint64_t{2}));
            auto labelled = metric("requests", Type::Counter, 0.5);
            labelled.attributes = {{"http.method", std::string(round % 2 ? "GET" : "PUT")}};
            list.push_back(labelled);
            list.push_back(metric("level", Type::Gauge, 0.25 * round));
            list.push_back(metric("active", Type::UpDownCounter, std::int64_t{round - 1}));
            list.push_back(metric("latency", Type::Histogram, 0.003 * (round + 1)));
        }
        return list;
    }();
    for (bool native : {false, true}) {
        Fixture stepwise(native);
        Fixture at_once(native);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            stepwise.store.record(samples[i]);
            std::string scrape;
            stepwise.registry->scrape_text(scrape);
            // Built anew for every prefix of the samples and encoded just once, so none of its
            // text can come from an earlier scrape.
            Fixture reference(native);
            for (std::size_t j = 0; j <= i; ++j)
                reference.store.record(samples[j]);
            ASSERT_EQ(scrape, reference.text()) << "after sample " << i << ", native " << native;
            // The full encoding of the scraped store must agree as well, which shows that scraping
            // left its values alone.
            ASSERT_EQ(stepwise.text(), scrape);
        }
    }
}

// A store of many series keeps its exposition in many runs: after changes to a few series, new
// series and a new family, every scrape reads what a store given all the samples at once
// reads, in both formats, with the format changing between scrapes; and a scrape still being
// sent keeps its bytes while later scrapes encode the runs again.
TEST(MetricStore, RunsOfManySeriesFollowEveryChange) {
    auto labelled = [](obs::FixedText name, Type type, obs::MetricValue value, int label) {
        auto m = metric(name, type, value);
        // The label tells the series apart; the long second attribute only adds bytes, so that
        // each family spreads over several runs.
        m.attributes = {{"s", std::string("v") + std::to_string(label)},
                        {"url.path", std::string("/a/path/long/enough/for/several/runs")}};
        return m;
    };
    std::vector<obs::MetricEvent> samples;
    // Makes 3000 series in each of three families, in an interleaved order, so that neighbouring
    // samples belong to different families.
    for (int i = 0; i < 3000; ++i) {
        samples.push_back(labelled("c", Type::Counter, std::uint64_t{1}, i));
        samples.push_back(labelled("h", Type::Histogram, 0.001 * (i % 40), i));
        samples.push_back(labelled("g", Type::Gauge, std::int64_t{i}, i));
    }
    // Touches the first series, some in the middle and the last one of a family. Labels go up to
    // 2999, so 5000 is new.
    const std::vector<obs::MetricEvent> changes = {
        labelled("c", Type::Counter, std::uint64_t{9}, 1700),
        labelled("h", Type::Histogram, 7.5, 3),
        labelled("c", Type::Counter, std::uint64_t{1}, 5000),  // a new series, last run
        labelled("g", Type::Gauge, 0.5, 2999),
        metric("late", Type::Counter, std::uint64_t{4}),  // a new family
        labelled("h", Type::Histogram, 0.2, 1499),
        labelled("c", Type::Counter, std::uint64_t{1}, 0),
    };
    Fixture stepwise;
    for (const auto& m : samples)
        stepwise.store.record(m);
    auto scrape = [&](ExpositionFormat format) {
        std::string out;
        Exposition exposition;
        stepwise.registry->scrape(format, exposition);
        exposition.append_to(out);
        return out;
    };
    // Reads `samples` by reference, so changes appended later are part of the expected result.
    auto reference = [&](ExpositionFormat format) {
        Fixture fresh;
        for (const auto& m : samples)
            fresh.store.record(m);
        std::string out;
        std::shared_lock lock(fresh.registry->mutex());
        if (format == ExpositionFormat::Text)
            fresh.registry->encode_text(out);
        else
            fresh.registry->encode_protobuf(out);
        return out;
    };
    // Taken before the changes and kept to the end, like an answer still being sent to a slow
    // client.
    Exposition held;
    stepwise.registry->scrape(ExpositionFormat::Text, held);
    // Guards the test itself: with few pieces the changes below would not show whether single runs
    // are encoded again.
    ASSERT_GT(held.pieces.size(), 40u);  // several runs per family
    std::string held_bytes;
    held.append_to(held_bytes);
    ASSERT_EQ(held_bytes, reference(ExpositionFormat::Text));
    ASSERT_EQ(scrape(ExpositionFormat::Protobuf), reference(ExpositionFormat::Protobuf));
    for (std::size_t i = 0; i < changes.size(); ++i) {
        stepwise.store.record(changes[i]);
        // Appended before the scrapes, or the reference would lack the change.
        samples.push_back(changes[i]);
        // For an even i protobuf is scraped twice in a row, for an odd i the third scrape returns
        // to text. So a repeat without a change and a switch of format are both covered after a
        // sample.
        for (auto format : {ExpositionFormat::Text, ExpositionFormat::Protobuf,
                            i % 2 ? ExpositionFormat::Text : ExpositionFormat::Protobuf})
            ASSERT_EQ(scrape(format), reference(format))
                << "after change " << i << ", format " << static_cast<int>(format);
    }
    std::string still;
    // By now 21 further scrapes, three for each of seven changes, have run while this one was
    // held.
    held.append_to(still);
    EXPECT_EQ(still, held_bytes);
}

// Scrapes side by side with samples: what a scrape took stays as it was while later scrapes
// encode the runs again, and the last scrape reads what a store given every sample reads.
TEST(MetricStore, ConcurrentScrapesKeepWhatTheyTook) {
    auto labelled = [](int label, double value) {
        auto m = metric("h", Type::Histogram, value);
        m.attributes = {{"s", std::string("v") + std::to_string(label)}};
        return m;
    };
    Fixture f;
    std::vector<obs::MetricEvent> samples;
    for (int i = 0; i < 600; ++i)
        samples.push_back(labelled(i, 0.001 * (i % 30)));
    // The rounds start at 0 to 19 and step by 37, so no series is hit twice and the changes are
    // spread over the whole family. 0.3 lies above every first value, so it reaches another
    // bucket.
    for (int round = 0; round < 20; ++round)
        for (int i = round; i < 600; i += 37)
            samples.push_back(labelled(i, 0.3));
    std::atomic<bool> done{false};
    std::atomic<int> changed{0};
    // Each thread holds one exposition while it takes the next, then encodes the held one again
    // and compares. In the first pass both sides are empty. Mismatches are only counted here and
    // asserted after the threads have ended.
    auto scraper = [&] {
        Exposition previous;
        std::string previous_bytes;
        while (!done.load()) {
            Exposition next;
            f.registry->scrape(ExpositionFormat::Text, next);
            std::string check;
            previous.append_to(check);
            if (check != previous_bytes)
                changed.fetch_add(1);
            previous = std::move(next);
            previous_bytes.clear();
            previous.append_to(previous_bytes);
        }
    };
    std::thread a(scraper), b(scraper);
    // Nothing here takes the registry's lock, so record and scrape have to keep each other out by
    // themselves.
    for (const auto& m : samples)
        f.store.record(m);
    // Set once the last sample is in; the scrape after the joins is then sure to see every one of
    // them.
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(changed.load(), 0);
    Fixture reference;
    for (const auto& m : samples)
        reference.store.record(m);
    std::string last;
    f.registry->scrape_text(last);
    EXPECT_EQ(last, reference.text());
}

TEST(MetricStore, SelfMetricsComeFirst) {
    auto registry = std::make_shared<MetricRegistry>();
    // Registered before the store records anything, which gives these families the first place and
    // the first claim to their names.
    ScrapeMetrics self = ScrapeMetrics::register_in(*registry);
    PrometheusMetricStore store(registry, {}, nullptr, false);
    // The name becomes tarvex_prometheus_scrape, which is already the family of the scrape
    // counter.
    store.record(metric("tarvex.prometheus.scrape", Type::Gauge, 1.0));  // clashes: dropped
    store.record(metric("zzz", Type::Gauge, 1.0));
    self.count_scrape(*registry);
    std::string text;
    registry->encode_text(text);
    // Position 0, not merely present: the exposition has to begin with this family.
    EXPECT_EQ(text.find("# TYPE tarvex_prometheus_scrape_duration_seconds histogram\n"), 0u);
    // A missing total line would give npos, the largest position, and fail the comparison too.
    EXPECT_LT(text.find("tarvex_prometheus_scrape_total 1\n"), text.find("# TYPE zzz"));
    EXPECT_EQ(text.find("\ntarvex_prometheus_scrape 1\n"), std::string::npos);
}

// Points a sink gathered per series on its thread, applied as entries, expose what applying
// each point in emitted order exposes: the first point of a name makes its family, counters
// and up-down counters add their totals and keep the last point's exemplar (or none), and
// histograms count every observation (NaN, and with native state each on its own) with the
// last exemplar of each bucket.
TEST(MetricStore, GatheredPointsExposeWhatEachPointDoes) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    auto bounds = std::make_shared<const std::vector<double>>(std::vector<double>{0.5, 0.1, 2});
    auto context = [](char id, bool sampled) {
        http::TraceContext c;
        c.trace_id.fill(id);
        c.span_id.fill(id);
        c.flags = sampled ? 1 : 0;
        return c;
    };
    // A trace of 0 stands for no exemplar context at all, which differs from a context that is
    // present but not sampled.
    auto point = [&](obs::FixedText name, Type type, obs::MetricValue value,
                     std::vector<obs::Attribute> attributes, char trace = 0, bool sampled = true,
                     obs::FixedText description = {}) {
        obs::MetricEvent m = metric(name, type, value);
        m.attributes = std::move(attributes);
        m.description = description;
        if (type == Type::Histogram)
            m.instrument.bucket_boundaries = bounds;
        if (trace != 0)
            m.exemplar_context = context(trace, sampled);
        return m;
    };
    // Series of three kinds are interleaved, so gathering has to bring separated points together.
    // c{k="a"} gets 1 + 4 and ends without an exemplar, c{k="b"} gets 2 + 3 and ends with that of
    // 'g'. u{k="1"} returns to 0, which must still be exposed. h counts five observations, one of
    // them NaN and one with an unsampled context.
    const std::vector<obs::MetricEvent> points = {
        point("c", Type::Counter, std::uint64_t{1}, {{"k", obs::FixedText("a")}}, 'a', true,
              "First."),
        point("h", Type::Histogram, 0.3, {{"s", std::int64_t{200}}}, 'b'),
        point("c", Type::Counter, std::uint64_t{2}, {{"k", std::string("b")}}, 'c'),
        point("u", Type::UpDownCounter, std::int64_t{1}, {{"k", true}}, 'd'),
        point("h", Type::Histogram, 0.05, {{"s", std::int64_t{200}}}, 'e'),
        point("c", Type::Counter, std::uint64_t{4}, {{"k", obs::FixedText("a")}}, 0, true,
              "Later."),
        point("h", Type::Histogram, nan, {{"s", std::int64_t{200}}}),
        point("u", Type::UpDownCounter, std::int64_t{-1}, {{"k", true}}),
        point("h", Type::Histogram, 0.4, {{"s", std::int64_t{200}}}, 'f', false),
        point("c", Type::Counter, std::uint64_t{3}, {{"k", std::string("b")}}, 'g'),
        point("h", Type::Histogram, std::uint64_t{3}, {{"s", std::int64_t{200}}}, 'h'),
        point("u", Type::UpDownCounter, std::int64_t{-3}, {{"k", std::int64_t{7}}}),
        // A name already taken by another kind: dropped either way.
        point("c", Type::UpDownCounter, std::int64_t{5}, {}),
    };
    for (bool native : {false, true}) {
        Fixture each(native);
        Fixture gathered(native);
        for (const auto& p : points)
            each.store.record(p);

        auto queue = std::make_shared<obs::ObservabilityQueue>(64);
        obs::QueueSink::Kinds kinds{false, false, true, false};
        // The same two flags the exporter's loader sets, so the points take the path they take in
        // the server.
        kinds.batch_metrics = true;
        kinds.aggregate_metrics = true;
        obs::ObservabilityEmitter emitter(
            {std::make_shared<obs::QueueSink>(queue, "gather-test", nullptr, nullptr, kinds)},
            std::nullopt);
        boost::asio::io_context io;
        // Gathering works with the current thread's primary context, so one is put in place before
        // the first point.
        core::detail::set_current_primary_context(&io);
        for (const auto& p : points)
            ASSERT_TRUE(obs::gather_metric(emitter, p));
        // Once this returns, the thirteen points have reached the queue as one aggregate message.
        io.run();
        // Taken back before `io` goes out of scope, so that no pointer to it is left behind.
        core::detail::set_current_primary_context(nullptr);
        ASSERT_EQ(queue->size(), 1u);
        auto message = queue->try_receive();
        ASSERT_TRUE(message && message->aggregate);
        // The message was taken from the queue directly, so the process-wide count is lowered by
        // hand and does not drift into later rounds.
        core::server_counters().queue_length.fetch_sub(1);
        for (const auto& entry : message->aggregate->entries)
            gathered.store.record(entry);

        const std::string text = each.text();
        // The point-by-point store is first checked against fixed lines; otherwise two stores
        // wrong in the same way would pass the comparison below.
        EXPECT_NE(text.find("c_total{k=\"a\"} 5\n"), std::string::npos) << text;
        EXPECT_NE(text.find("c_total{k=\"b\"} 5 # {trace_id=\"gggg"), std::string::npos) << text;
        // The later point with another description does not replace the help text of the first.
        EXPECT_NE(text.find("# HELP c First."), std::string::npos) << text;
        EXPECT_NE(text.find("u{k=\"1\"} 0"), std::string::npos) << text;
        EXPECT_NE(text.find("h_count{s=\"200\"} 5"), std::string::npos) << text;
        EXPECT_EQ(gathered.text(), text) << "native " << native;
        std::string each_proto, gathered_proto;
        {
            // Each lock has its own block, so the two registries are never locked together.
            std::shared_lock lock(each.registry->mutex());
            each.registry->encode_protobuf(each_proto);
        }
        {
            std::shared_lock lock(gathered.registry->mutex());
            gathered.registry->encode_protobuf(gathered_proto);
        }
        // Compared in both formats, since equal text says nothing about what only the protobuf
        // form carries.
        EXPECT_EQ(gathered_proto, each_proto) << "native " << native;
    }
}

}  // namespace
}  // namespace tarvex::prometheus
