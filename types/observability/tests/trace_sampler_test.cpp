/*
 * Checks how spans are sampled, from the hash of a trace id up to the configuration that selects
 * the rules. Small builders make spans, parents and samplers, and tables of cases pass them to
 * `should_sample` and compare the keep or drop answer. The later tests start from configuration
 * entries instead: `build_trace_sampler` is expected to turn even a malformed entry into a usable
 * sampler, while `validate_trace_sampling` is expected to report the mistake with an exact
 * message. The tests share no mutable state and can run in any order. The ratio cases depend on
 * the two trace constants, whose hash fractions lie just between the chosen ratios.
 */
#include "types/observability/trace_sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "types/observability/tests/config_fixture.hpp"

namespace tarvex::observability {
namespace {

using namespace testing;

// Reference values from the xxhsum tool (XXH3, 64 bit, seed 0), not from our code.
constexpr const char* kTraceA = "4bf92f3577b34da6a3ce929d0e0e4736";  // fraction 0.42138...
// The ratio cases bracket these fractions closely: 0.34 and 0.35 for this id, 0.42 and 0.43 for
// the other. Changing either id means choosing new ratios and new reference fractions. An id must
// also be long enough to fill the trace id field in `context`.
constexpr const char* kTraceB = "00000000000000000000000000000001";  // fraction 0.34541...

// Copies as many bytes as the destination fields hold, without looking at the length of the view,
// so the caller must pass at least that many characters. The bytes are copied as text, not parsed
// from hex. Because they are copied, the view may refer to a temporary string.
TraceContext context(std::string_view trace_id) {
    TraceContext tc;
    std::memcpy(std::data(tc.trace_id), trace_id.data(), std::size(tc.trace_id));
    std::memcpy(std::data(tc.span_id), "00f067aa0ba902b7", std::size(tc.span_id));
    tc.flags = 1;
    return tc;
}

// Passing `std::nullopt` leaves the trace context unset, which is how the untraced case is built.
// Parent and attributes default to none, so a test names just the inputs its decision depends on.
SpanStartEvent span(std::optional<std::string_view> trace_id, SpanParent parent = NoParent{},
                    std::vector<DynamicAttribute> dynamic = {}) {
    SpanStartEvent s;
    s.key = "k";
    s.name = "tarvex.request";
    s.parent = std::move(parent);
    if (trace_id)
        s.trace_context = context(*trace_id);
    s.dynamic_attributes = std::move(dynamic);
    return s;
}

// The flag has three states: sampled, not sampled, and unknown when it is `std::nullopt`. The
// parent-based cases expect unknown to be treated like sampled.
RemoteParent remote(std::optional<bool> sampled) {
    return RemoteParent{kTraceA, "00f067aa0ba902b7", {}, sampled};
}

// Leaves the rules and default action as `TraceSampler` initialises them. The build test compares
// whole samplers made here, so a change to those defaults changes what it expects.
TraceSampler sampler(TraceSamplingMode mode, double ratio = 1.0) {
    TraceSampler s;
    s.mode = mode;
    s.ratio = ratio;
    return s;
}

// Doubles near 0.4 are about 5.6e-17 apart, so a tolerance of 1e-15 absorbs a few steps of
// rounding but would catch a different hash, seed or a pass through `float`.
TEST(TraceSampler, HashFractionMatchesReferenceXxh3) {
    EXPECT_NEAR(trace_id_sampling_fraction(kTraceA), 0.42138625304699584, 1e-15);
    EXPECT_NEAR(trace_id_sampling_fraction(kTraceB), 0.34541182086080957, 1e-15);
}

// Each ratio is chosen so that the wrong input would flip the answer. A remote parent that is
// sampled is paired with ratio 0.0 and one that is not with ratio 1.0, so a parent-based sampler
// that consulted the ratio first would fail.
TEST(TraceSampler, Decisions) {
    using M = TraceSamplingMode;
    struct Case {
        const char* what;
        TraceSampler sampler;
        SpanStartEvent span;
        bool keep;
    };
    // A span is kept when its fraction is below the ratio: 0.42138 is under 0.43 but not under
    // 0.42. Without a trace id there is nothing to hash, and such a span is kept even at ratio 0.
    // The local parent "p" is never created, so those cases rest on the kind of parent alone.
    const Case cases[] = {
        {"always_on", sampler(M::AlwaysOn), span(kTraceA, remote(false)), true},
        {"always_off", sampler(M::AlwaysOff), span(kTraceA), false},
        {"ratio above the trace's fraction", sampler(M::TraceIdRatio, 0.43), span(kTraceA), true},
        {"ratio below the trace's fraction", sampler(M::TraceIdRatio, 0.42), span(kTraceA), false},
        {"other trace, ratio above", sampler(M::TraceIdRatio, 0.35), span(kTraceB), true},
        {"other trace, ratio below", sampler(M::TraceIdRatio, 0.34), span(kTraceB), false},
        {"ratio 0 drops traced spans", sampler(M::TraceIdRatio, 0.0), span(kTraceA), false},
        {"ratio 0 keeps untraced spans", sampler(M::TraceIdRatio, 0.0), span(std::nullopt), true},
        {"ratio 1 keeps", sampler(M::TraceIdRatio, 1.0), span(kTraceA), true},
        {"negative ratio drops", sampler(M::TraceIdRatio, -1.0), span(kTraceB), false},
        {"ratio ignores a remote parent", sampler(M::TraceIdRatio, 0.0),
         span(kTraceA, remote(true)), false},
        {"parent-based: no parent", sampler(M::ParentBasedAlwaysOn), span(kTraceA), true},
        {"parent-based: local parent", sampler(M::ParentBasedAlwaysOn),
         span(kTraceA, LocalParent{"p"}), true},
        {"parent-based: remote sampled", sampler(M::ParentBasedAlwaysOn),
         span(kTraceA, remote(true)), true},
        {"parent-based: remote not sampled", sampler(M::ParentBasedAlwaysOn),
         span(kTraceA, remote(false)), false},
        {"parent-based: remote unknown", sampler(M::ParentBasedAlwaysOn),
         span(kTraceA, remote(std::nullopt)), true},
        {"parent ratio: no parent, below", sampler(M::ParentBasedTraceIdRatio, 0.42), span(kTraceA),
         false},
        {"parent ratio: no parent, above", sampler(M::ParentBasedTraceIdRatio, 0.43), span(kTraceA),
         true},
        {"parent ratio: local parent", sampler(M::ParentBasedTraceIdRatio, 0.0),
         span(kTraceA, LocalParent{"p"}), true},
        {"parent ratio: remote sampled", sampler(M::ParentBasedTraceIdRatio, 0.0),
         span(kTraceA, remote(true)), true},
        {"parent ratio: remote not sampled", sampler(M::ParentBasedTraceIdRatio, 1.0),
         span(kTraceA, remote(false)), false},
        {"parent ratio: remote unknown", sampler(M::ParentBasedTraceIdRatio, 0.0),
         span(kTraceA, remote(std::nullopt)), true},
    };
    // `EXPECT_EQ` lets the loop carry on after a mismatch, and `what` names the failing row.
    for (const Case& c : cases)
        EXPECT_EQ(should_sample(c.sampler, c.span), c.keep) << c.what;
}

TEST(TraceSampler, RatioIsPerTraceAndRoughlyProportional) {
    // The fixed seed repeats the same number sequence on each run. The order in which the two
    // `rng()` arguments below are evaluated is unspecified, so the ids may differ between
    // compilers; the wide bounds on the count allow for that.
    std::mt19937_64 rng(7);
    const auto s = sampler(TraceSamplingMode::TraceIdRatio, 0.25);
    int kept = 0;
    for (int i = 0; i < 4000; ++i) {
        // Zero padding to 16 digits per half makes the id 32 characters long even when a number is
        // small; `context` relies on that length.
        std::string id = fmt::format("{:016x}{:016x}", rng(), rng());
        bool first = should_sample(s, span(id));
        // A second span of the same trace, now with a local parent, must get the same answer,
        // otherwise a trace would be kept in part.
        EXPECT_EQ(should_sample(s, span(id, LocalParent{"other"})), first) << id;
        kept += first;
    }
    // A ratio of 0.25 over 4000 ids gives about 1000 kept, with a standard deviation near 27. The
    // limits are 200 away on either side, so they catch a skewed hash or a wrong comparison, not
    // ordinary scatter.
    EXPECT_GT(kept, 800);
    EXPECT_LT(kept, 1200);
}

TEST(TraceSampler, AttributeRules) {
    TraceSampler s;
    s.mode = TraceSamplingMode::AttributeBased;
    // Each rule looks at a different attribute name, so a case with one attribute can match at
    // most one rule. The Exists rule carries no value to compare.
    s.rules = {
        {SamplingMatchType::Exact, "http.route", "/checkout"},
        {SamplingMatchType::Prefix, "user.tier", "gold"},
        {SamplingMatchType::Exists, "debug", std::nullopt},
    };
    // Trace and parent stay the same across the cases, leaving the attribute as the one thing that
    // varies.
    auto with = [](std::string name, AttributeValue v) {
        return span(kTraceA, NoParent{}, {DynamicAttribute{std::move(name), std::move(v)}});
    };
    struct Case {
        const char* what;
        SpanStartEvent span;
        bool keep;
    };
    // These cases run with the default action untouched and expect an unmatched span to be
    // dropped. "gold-plus" passes because it begins with "gold", while "/checkout/2" fails because
    // Exact compares the whole text. The false value under "debug" shows that Exists asks about
    // presence, not truth.
    const Case cases[] = {
        {"exact owned text", with("http.route", std::string("/checkout")), true},
        {"exact fixed text", with("http.route", FixedText("/checkout")), true},
        {"exact needs equality", with("http.route", std::string("/checkout/2")), false},
        {"prefix", with("user.tier", std::string("gold-plus")), true},
        {"prefix mismatch", with("user.tier", std::string("silver")), false},
        {"exists on a boolean", with("debug", false), true},
        {"numbers never match text rules", with("user.tier", std::int64_t{1}), false},
        {"names compare exactly", with("Debug", true), false},
        {"no attributes", span(kTraceA), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(should_sample(s, c.span), c.keep) << c.what;

    // A later attribute under the same name can still match.
    auto two = span(kTraceA, NoParent{},
                    {{"user.tier", std::string("silver")}, {"user.tier", std::string("gold")}});
    // "silver" fails the prefix rule and "gold" passes it, so a search that stopped at the first
    // attribute with the right name would drop this span.
    EXPECT_TRUE(should_sample(s, two));

    // Must come after the checks above, which count on unmatched spans being dropped.
    s.default_action = SamplingAction::Sample;
    EXPECT_TRUE(should_sample(s, span(kTraceA)));
}

TEST(TraceSampler, BuildFromDirective) {
    using M = TraceSamplingMode;
    // Of these seven entries three are expected to survive, in their original order: the exact
    // rule, the exists rule without its extra argument, and the last prefix rule. The rest are
    // skipped one by one, so a bad entry does not discard the good ones after it.
    auto rules = block({{"rule",
                         {entry({str("exact"), str("http.route"), str("/a")}),
                          entry({str("prefix"), str("tier")}),                 // value missing
                          entry({str("exists"), str("debug"), str("extra")}),  // extra ignored
                          entry({str("regex"), str("x"), str("y")}),           // unknown type
                          entry({num(1), str("x"), str("y")}),
                          entry({str("exact"), str("n"), num(3)}),  // value not text
                          entry({str("prefix"), str("tier"), str("gold")})}}});
    struct Case {
        const char* what;
        ServerConfigurationDirectiveEntry entry;
        TraceSampler expected;
    };
    TraceSampler attribute_default{M::AttributeBased, 1.0, {}, SamplingAction::Drop};
    TraceSampler attribute_full{M::AttributeBased,
                                1.0,
                                {{SamplingMatchType::Exact, "http.route", "/a"},
                                 {SamplingMatchType::Exists, "debug", std::nullopt},
                                 {SamplingMatchType::Prefix, "tier", "gold"}},
                                SamplingAction::Sample};
    // Anything unusable falls back instead of failing: an unknown mode becomes
    // ParentBasedAlwaysOn, and an integer ratio is not converted, so `0` yields 1.0 rather than
    // dropping everything. With ratios 0.1 and 0.9 the result is 0.1.
    const Case cases[] = {
        {"no argument", entry({}), sampler(M::ParentBasedAlwaysOn)},
        {"unknown mode", entry({str("sometimes")}), sampler(M::ParentBasedAlwaysOn)},
        {"mode not a plain string", entry({num(1)}), sampler(M::ParentBasedAlwaysOn)},
        {"modes compare exactly", entry({str("Always_On")}), sampler(M::ParentBasedAlwaysOn)},
        {"always_off", entry({str("always_off")}), sampler(M::AlwaysOff)},
        {"ratio without block", entry({str("traceidratio")}), sampler(M::TraceIdRatio, 1.0)},
        {"ratio float", entry({str("traceidratio")}, block({{"ratio", {entry({flt(0.25)})}}})),
         sampler(M::TraceIdRatio, 0.25)},
        {"ratio integer falls back to 1",
         entry({str("traceidratio")}, block({{"ratio", {entry({num(0)})}}})),
         sampler(M::TraceIdRatio, 1.0)},
        {"first ratio wins",
         entry({str("parentbased_traceidratio")},
               block({{"ratio", {entry({flt(0.1)}), entry({flt(0.9)})}}})),
         sampler(M::ParentBasedTraceIdRatio, 0.1)},
        {"attribute_based without block", entry({str("attribute_based")}), attribute_default},
        {"attribute_based, odd action",
         entry({str("attribute_based")}, block({{"default_action", {entry({str("keep")})}}})),
         attribute_default},
        {"attribute_based with rules",
         entry({str("attribute_based")}, block({{"default_action", {entry({str("sample")})}},
                                                {"rules", {entry({}, rules)}}})),
         attribute_full},
    };
    for (const Case& c : cases)
        EXPECT_EQ(build_trace_sampler(c.entry), c.expected) << c.what;
}

}  // namespace
}  // namespace tarvex::observability

namespace tarvex::observability {
namespace {

using namespace testing;

// Messages are compared in full, so rewording one in the validator means updating its row here.
TEST(TraceSamplingValidation, Errors) {
    auto with = [](const char* mode, ServerConfigurationBlock b) {
        return entry({str(mode)}, std::move(b));
    };
    auto ratio = [&](std::vector<ServerConfigurationValue> args) {
        return with("traceidratio", block({{"ratio", {entry(std::move(args))}}}));
    };
    // Nests one `rule` entry inside a `rules` block. The explicit default action keeps these
    // entries clear of the advice about a missing one, which has its own test.
    auto rules = [&](std::vector<ServerConfigurationValue> args) {
        return with("attribute_based",
                    block({{"default_action", {entry({str("drop")})}},
                           {"rules", {entry({}, block({{"rule", {entry(std::move(args))}}}))}}}));
    };
    auto action = [&](std::vector<ServerConfigurationValue> args) {
        return with("attribute_based", block({{"default_action", {entry(std::move(args))}}}));
    };
    struct Case {
        ServerConfigurationDirectiveEntry entry;
        const char* error;  // null: valid
    };
    // The order of checks shows in the rows: the general count of 2 or 3 arguments comes before
    // the count for the match type, so a lone "exists" gets the general message. NaN needs its own
    // row because it compares false with both limits, and a test for "below 0 or above 1" would
    // let it through. The pair 0.5 and 2.0 shows that a later `ratio` is checked too, although
    // building uses the first. Under `always_on` a bad ratio is not an error.
    const Case cases[] = {
        {entry({}), "The `trace_sampling` directive requires a mode argument"},
        {entry({num(1)}), "The `trace_sampling` directive requires a mode argument"},
        {entry({str("sometimes")}),
         "Invalid trace sampling mode 'sometimes': must be one of 'always_on', 'always_off', "
         "'parentbased_always_on', 'traceidratio', 'parentbased_traceidratio', "
         "'attribute_based'"},
        {with("always_on", block({{"ratio", {entry({str("bad")})}}})), nullptr},
        {entry({str("traceidratio")}), nullptr},
        {ratio({flt(0.5)}), nullptr},
        {ratio({flt(0.0)}), nullptr},
        {ratio({flt(1.0)}), nullptr},
        {ratio({}),
         "Invalid `ratio` directive: expected exactly 1 argument (a float between 0.0 and 1.0)"},
        {ratio({flt(0.1), flt(0.2)}),
         "Invalid `ratio` directive: expected exactly 1 argument (a float between 0.0 and 1.0)"},
        {ratio({num(1)}), "Invalid `ratio` value: must be a float between 0.0 and 1.0"},
        {ratio({flt(1.5)}), "Invalid `ratio` value: must be between 0.0 and 1.0"},
        {ratio({flt(-0.1)}), "Invalid `ratio` value: must be between 0.0 and 1.0"},
        {ratio({flt(std::nan(""))}), "Invalid `ratio` value: must be between 0.0 and 1.0"},
        {with("parentbased_traceidratio",
              block({{"ratio", {entry({flt(0.5)}), entry({flt(2.0)})}}})),
         "Invalid `ratio` value: must be between 0.0 and 1.0"},
        {entry({str("attribute_based")}), nullptr},
        {action({}),
         "Invalid `default_action` directive: expected exactly 1 argument ('sample' or 'drop')"},
        {action({boolean(true)}),
         "Invalid `default_action` value: must be a string ('sample' or 'drop')"},
        {action({str("keep")}),
         "Invalid `default_action` value 'keep': must be 'sample' or 'drop'"},
        {action({str("sample")}), nullptr},
        {rules({str("exact"), str("a"), str("b")}), nullptr},
        {rules({str("exists"), str("a")}), nullptr},
        {rules({num(7), str("a")}), nullptr},  // a non-text match type is passed over
        {rules({str("exists")}),
         "Invalid `rule` directive: expected 2 or 3 arguments (match_type, attribute, [value]), "
         "got 1"},
        {rules({str("exact"), str("a"), str("b"), str("c")}),
         "Invalid `rule` directive: expected 2 or 3 arguments (match_type, attribute, [value]), "
         "got 4"},
        {rules({str("prefix"), str("a")}),
         "Invalid `prefix` rule: expected 3 arguments (match_type, attribute, value), got 2"},
        {rules({str("exists"), str("a"), str("b")}),
         "Invalid `exists` rule: expected 2 arguments (match_type, attribute), got 3"},
        {rules({str("regex"), str("a"), str("b")}),
         "Invalid rule match type 'regex': must be 'exact', 'prefix', or 'exists'"},
    };
    for (const Case& c : cases) {
        // A new context for each case keeps diagnostics from one entry out of the next.
        core::ValidationContext context;
        auto result = validate_trace_sampling(c.entry, context);
        if (c.error == nullptr) {
            // The streamed message is evaluated only when the expectation fails, which is when the
            // result holds an error to read.
            EXPECT_TRUE(result) << result.error().message;
        } else {
            // This has to be an ASSERT, since the next line reads the error, which exists only on
            // failure. It ends the whole test, so later rows are not run.
            ASSERT_FALSE(result) << c.error;
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

// Advice differs from an error: validation still succeeds, and the remark is left in the context
// for the caller to read.
TEST(TraceSamplingValidation, MissingDefaultActionIsAdvice) {
    core::ValidationContext context;
    context.scope = "example.com";
    auto e = entry(
        {str("attribute_based")},
        block({{"rules", {entry({}, block({{"rule", {entry({str("exists"), str("debug")})}}}))}}}),
        at(12, 5));
    ASSERT_TRUE(validate_trace_sampling(e, context));
    // Stops the test before element 0 is read if nothing was reported.
    ASSERT_EQ(context.diagnostics.size(), 1u);
    const auto& d = context.diagnostics[0];
    EXPECT_EQ(d.kind, core::DiagnosticKind::BestPracticeViolation);
    EXPECT_EQ(
        d.message,
        "`attribute_based` sampling without explicit `default_action`; spans not matching any "
        "rule are silently dropped");
    EXPECT_EQ(d.scope, "example.com");
    // The advice points at the directive entry itself, whose position was given as 12, 5 when it
    // was built.
    EXPECT_EQ(d.span, at(12, 5));

    // Built anyway, spans without the attribute are dropped.
    auto sampler = build_trace_sampler(e);
    SpanStartEvent plain;
    // This span has no trace context, yet it is dropped: the exemption for untraced spans seen
    // with ratio sampling does not carry over to attribute rules.
    EXPECT_FALSE(should_sample(sampler, plain));
    plain.dynamic_attributes.push_back({"debug", true});
    EXPECT_TRUE(should_sample(sampler, plain));

    // The first context already holds one diagnostic, so checking for silence needs a new one.
    core::ValidationContext quiet;
    ASSERT_TRUE(validate_trace_sampling(entry({str("attribute_based")}), quiet));
    EXPECT_TRUE(quiet.diagnostics.empty()) << "without a block there is no advice";
}

}  // namespace
}  // namespace tarvex::observability
