// Access-log attributes, event mapping into log records and spans, and the span cache.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/io_context.hpp>

#include "modules/observability-otlp/access_log_visitor.hpp"
#include "modules/observability-otlp/event_mapping.hpp"
#include "modules/observability-otlp/tests/reference_mapping.hpp"
#include "types/http/hex_digit.hpp"

namespace tarvex::otlp {
namespace {

namespace obs = observability;

// The prefix names the type held, so that the integer 1234 and the text "1234" cannot pass for
// each other in a comparison. to_string prints doubles with six decimals, hence 0.500000 in the
// expected list.
std::string text_of(const OtlpValue& v) {
    if (auto* s = std::get_if<std::string>(&v))
        return "s:" + *s;
    if (auto* i = std::get_if<std::int64_t>(&v))
        return "i:" + std::to_string(*i);
    if (auto* d = std::get_if<double>(&v))
        return "d:" + std::to_string(*d);
    return std::get<bool>(v) ? "b:true" : "b:false";
}

// The attributes come out in the order of the calls, so the expected list below can be read beside
// them. Some calls add nothing: only one of the two client address fields gives an attribute, and
// the four names in the loop at the end give none as text.
TEST(AccessLogVisitor, FieldNamesAndValues) {
    OtlpAccessLogVisitor v;
    v.record_str("path", "/a");
    v.record_str("path_and_query", "/a?b");
    v.record_str("method", "GET");
    v.record_str("client_ip", "::1");
    v.record_str("client_ip_canonical", "::1");
    v.record_u64("status", 404);
    // A length given as text is parsed into an integer. "12a" and "+" are not whole numbers and
    // add nothing, so the two size attributes expected come from this call and from the one with a
    // numeric 1234.
    v.record_str("content_length", "1234");
    v.record_str("content_length", "12a");
    v.record_str("content_length", "+");
    v.record_u64("content_length", 1234);
    v.record_str("header_user-agent", "curl");
    v.record_str("res_header_content-type", "text/html");
    // A name that has a dot counts as already qualified and is kept as it is, even behind the
    // header_ prefix; the same goes for app.route below, while a plain route is put under
    // tarvex.custom.
    v.record_str("header_x.y", "dotted");
    v.record_str("route", "r");
    v.record_str("app.route", "r2");
    // The header prefixes are looked at for text only. The same kind of name with a number falls
    // through to the custom names.
    v.record_u64("header_x", 1);
    // Attribute integers are signed, so an unsigned value above their range is clamped to
    // 9223372036854775807 rather than wrapped to a negative one.
    v.record_u64("big", ~std::uint64_t{0});
    v.record_f64("duration_secs", 0.5);
    v.record_bool("cached", true);
    v.record_str("", "empty");
    for (auto name : {"trace_id", "span_id", "timestamp", "server_ip"})
        v.record_str(name, "x");
    std::vector<std::string> got;
    for (const auto& a : v.attributes())
        got.push_back(a.key + "=" + text_of(a.value));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "url.path=s:/a",
                       "url.full=s:/a?b",
                       "http.request.method=s:GET",
                       "client.address=s:::1",
                       "http.response.status_code=i:404",
                       "http.response.body.size=i:1234",
                       "http.response.body.size=i:1234",
                       "http.request.header.user-agent=s:curl",
                       "http.response.header.content-type=s:text/html",
                       "header_x.y=s:dotted",
                       "tarvex.custom.route=s:r",
                       "app.route=s:r2",
                       "tarvex.custom.header_x=i:1",
                       "tarvex.custom.big=i:9223372036854775807",
                       "http.server.request.duration=d:0.500000",
                       "tarvex.custom.cached=b:true",
                       "tarvex.custom.=s:empty",
                   }));
}

// The ids' generator draws what the library's engine draws from the same seed, through several
// regenerations of its state.
TEST(IdRandom, DrawsTheLibrarysSequence) {
    // The seeds include both ends of the range and the library's own default, 5489. The engine's
    // state has 312 words, so 1000 draws use it up more than three times.
    for (std::uint64_t seed : {0ull, 1ull, 42ull, 5489ull, 0x8000000000000005ull, ~0ull}) {
        IdRandom ours(seed);
        std::mt19937_64 library(seed);
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(ours(), library()) << seed << " " << i;
    }
}

// An id needs its exact length, 16 or 32 digits, in either case, and at least one digit that is
// not zero. The failing texts break one of these rules each: all zeros, 15 digits, and a z at the
// end.
TEST(HexIds, OnlyExactNonZeroHex) {
    EXPECT_TRUE(parse_span_id("00abbad3b4a0df1b"));
    EXPECT_TRUE(parse_trace_id("4BF92F3577B34DA6A3CE929D0E0E4736"));
    EXPECT_FALSE(parse_trace_id("00000000000000000000000000000000"));
    EXPECT_FALSE(parse_span_id("00f067aa0ba902b"));
    EXPECT_FALSE(parse_span_id("00f067aa0ba902bz"));
}

// Every byte value at every place of an id: a digit of either case gives its value there, any
// other byte makes the text no id.
TEST(HexIds, EveryByteAtEveryPlace) {
    // Thirty-two digits, with lower-case letters in the first half and upper-case ones in the
    // second, so that both halves serve as span ids and no change of one byte can make either of
    // them all zero.
    const std::string base = "0123456789abcdefFEDCBA9876543210";
    auto value = [](int c) { return http::hex_digit_value(static_cast<char>(c)); };
    for (std::size_t at = 0; at < base.size(); ++at) {
        for (int c = 0; c < 256; ++c) {
            std::string text = base;
            text[at] = static_cast<char>(c);
            auto trace = parse_trace_id(text);
            // The span id is cut from the half that holds the changed byte; with the other half
            // the byte would not be tested at all.
            auto span = parse_span_id(std::string_view(text).substr(at < 16 ? 0 : 16, 16));
            if (value(c) < 0) {
                EXPECT_FALSE(trace) << at << " " << c;
                EXPECT_FALSE(span) << at << " " << c;
                continue;
            }
            ASSERT_TRUE(trace) << at << " " << c;
            ASSERT_TRUE(span) << at << " " << c;
            // Two digits make a byte, the high one first: "FE" gives 15 * 16 + 14 = 254. The
            // expected number comes from the digit function, not from the parser under test.
            for (std::size_t i = 0; i < 16; ++i)
                ASSERT_EQ((*trace)[i], value(text[2 * i]) * 16 + value(text[2 * i + 1]))
                    << at << " " << c << " " << i;
            // The span id's eight bytes are those of the half it was cut from, so they are held
            // against bytes 0 to 7 or 8 to 15 of the trace id just checked.
            for (std::size_t i = 0; i < 8; ++i)
                ASSERT_EQ((*span)[i], (*trace)[(at < 16 ? 0 : 8) + i]) << at << " " << c;
        }
    }
    // Zeros only are no id, whatever the case; a single bit anywhere makes one.
    EXPECT_FALSE(parse_span_id("0000000000000000"));
    // A test for zero that overlooked some of the bytes would refuse one of these ids, as each has
    // a single digit set at a different place.
    for (std::size_t at = 0; at < 32; ++at) {
        std::string text(32, '0');
        text[at] = '1';
        EXPECT_TRUE(parse_trace_id(text)) << at;
        if (at < 16) {
            EXPECT_TRUE(parse_span_id(std::string_view(text).substr(0, 16))) << at;
        }
    }
}

// An access-log entry with two fixed fields. A test sets the public members it needs; left alone,
// the entry has no trace context, no metadata and no time of its own.
class FakeAccessLog final : public obs::HttpAccessLogEntry {
  public:
    std::optional<obs::TraceContext> context;
    obs::SharedControlPlaneMetadata metadata;
    std::optional<std::chrono::system_clock::time_point> when;
    std::string_view kind() const override { return "http"; }
    void visit(obs::AccessLogFieldVisitor& v) const override {
        v.record_str("method", "GET");
        v.record_u64("status", 200);
    }
    // Null says that there is no context. Otherwise the pointer leads into this entry and holds
    // only while the entry lives and its context is not set anew.
    const obs::TraceContext* trace_context() const override {
        return context ? &*context : nullptr;
    }
    std::optional<std::chrono::system_clock::time_point> timestamp() const override { return when; }
    const obs::SharedControlPlaneMetadata& control_plane_metadata() const override {
        return metadata;
    }
    std::shared_ptr<const obs::LogFieldMap> log_fields() const override { return nullptr; }
};

// The ids are copied as text, exactly 32 and 16 characters without a terminator, so shorter
// literals would be read past their end.
obs::TraceContext context(const char* trace, const char* span, std::uint8_t flags) {
    obs::TraceContext c;
    std::memcpy(c.trace_id.data(), trace, 32);
    std::memcpy(c.span_id.data(), span, 16);
    c.flags = flags;
    return c;
}

// What most of the tests share: one mapper and a logs and a traces pipeline whose buffers the
// tests empty by hand, without running the io_context. The io_context stands first because members
// are destroyed in reverse order, and the buffers made with its executor have to go before it.
struct Fixture : ::testing::Test {
    boost::asio::io_context io;
    EventMapper mapper;
    LogsPipelineEntry logs{
        {}, std::make_shared<LogBuffer>(io.get_executor(), 16), nullptr, nullptr};
    TracesPipelineEntry traces{
        SpanCache{}, {}, std::make_shared<SpanBuffer>(io.get_executor(), 70000), nullptr, nullptr};
    OtlpSettings settings;
    obs::ObservabilityBlockConfig block;

    // The buffers hold wire bytes; the checks read them back as messages.
    struct DecodedLog {
        std::string scope;
        LogRecord record;
    };
    // Empties the buffer as it reads, so a second call sees only what was mapped in between. The
    // scope is taken from the entry because it is kept beside the record's bytes, not in them.
    std::vector<DecodedLog> drain_logs() {
        std::vector<DecodedLog> out;
        while (auto e = logs.buffer->try_pop()) {
            out.emplace_back().scope = e->scope;
            EXPECT_TRUE(out.back().record.ParseFromString(e->record));
        }
        return out;
    }
    // The spans come in the order in which they were finished or evicted, not the order of their
    // starts; the tests use positions in this list.
    std::vector<Span> drain_spans() {
        std::vector<Span> out;
        while (auto e = traces.buffer->try_pop())
            EXPECT_TRUE(out.emplace_back().ParseFromString(*e));
        return out;
    }
};

// The order of the keys at the end is part of what is tested: the entry's own fields, then the
// baggage members chosen by a rule, then the control-plane metadata. The metadata was given as
// region, cluster and comes out sorted by key.
TEST_F(Fixture, ModernAccessLog) {
    auto entry = std::make_shared<FakeAccessLog>();
    entry->context = context("4bf92f3577b34da6a3ce929d0e0e4736", "00abbad3b4a0df1b", 1);
    entry->context->baggage = "tenant=acme,other=x";
    entry->metadata = std::make_shared<const obs::ControlPlaneMetadata>(
        obs::ControlPlaneMetadata{{"region", "eu"}, {"cluster", "a"}});
    // A time of the entry's own, in whole seconds, must arrive as nanoseconds. The observed time
    // is taken from the mapper's clock instead, so it has to be later.
    entry->when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    // Only a baggage member that a rule names becomes an attribute: tenant is carried over under
    // its own name, and other=x stays out.
    logs.baggage_rules.push_back({"tenant", std::nullopt, std::nullopt, std::nullopt});
    mapper.map_access_log({entry}, settings, block, logs);
    auto records = drain_logs();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0].record;
    EXPECT_EQ(records[0].scope, "tarvex.access");
    EXPECT_EQ(r.body().string_value(), "Access log (http)");
    EXPECT_EQ(r.time_unix_nano(), 1700000000ull * 1000000000ull);
    EXPECT_GT(r.observed_time_unix_nano(), r.time_unix_nano());
    EXPECT_EQ(r.flags(), 1u);
    // The record carries the id as 16 raw bytes, half the length of its hexadecimal text.
    EXPECT_EQ(r.trace_id().size(), 16u);
    std::vector<std::string> keys;
    for (const auto& a : r.attributes())
        keys.push_back(a.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"http.request.method", "http.response.status_code",
                                              "tenant", "tarvex.control_plane.cluster",
                                              "tarvex.control_plane.region"}));
}

TEST_F(Fixture, LegacyAccessLogWithoutFormatter) {
    settings.log_style = LogStyle::Legacy;
    auto entry = std::make_shared<FakeAccessLog>();
    // An all-zero trace id makes the whole context count for nothing: the record has no trace id,
    // and its flags stay 0 although the context says 1.
    entry->context = context("00000000000000000000000000000000", "00abbad3b4a0df1b", 1);
    mapper.map_access_log({entry}, settings, block, logs);
    auto records = drain_logs();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].record.body().string_value(), "<unknown access log>");
    EXPECT_EQ(records[0].record.attributes_size(), 0);
    EXPECT_TRUE(records[0].record.trace_id().empty());
    EXPECT_EQ(records[0].record.flags(), 0u);
}

// The same event is mapped twice, with only the style changed in between. The modern record takes
// the short summary as its body and adds the target as an attribute; the legacy one takes the full
// message and has one attribute less.
TEST_F(Fixture, ApplicationLogBothStyles) {
    obs::LogEvent event;
    event.level = obs::log_level::Warn;
    event.message = "Upstream a failed: refused";
    event.summary = obs::FixedText("Upstream failed");
    event.target = "tarvex-http-proxy";
    event.attributes.resize(1);
    event.attributes[0].name = "upstream";
    event.attributes[0].value.emplace<std::string>("a");
    mapper.map_application_log(event, settings, logs);
    settings.log_style = LogStyle::Legacy;
    mapper.map_application_log(event, settings, logs);
    auto records = drain_logs();
    ASSERT_EQ(records.size(), 2u);
    const auto& modern = records[0].record;
    EXPECT_EQ(records[0].scope, "tarvex");
    // In the OpenTelemetry log model 13 is the first of the four numbers for warnings.
    EXPECT_EQ(modern.severity_number(), 13);
    EXPECT_EQ(modern.severity_text(), "WARN");
    EXPECT_EQ(modern.body().string_value(), "Upstream failed");
    ASSERT_EQ(modern.attributes_size(), 2);
    EXPECT_EQ(modern.attributes(0).key(), "log.target");
    EXPECT_EQ(modern.attributes(1).key(), "upstream");
    const auto& legacy = records[1].record;
    EXPECT_EQ(legacy.body().string_value(), "Upstream a failed: refused");
    EXPECT_EQ(legacy.attributes_size(), 1);
}

// The root and its child are started in order and ended child first. A start only leaves a pending
// span in the cache under its key; the end looks it up, completes it and puts it into the buffer,
// so the child comes out first.
TEST_F(Fixture, SpansPairStartAndEnd) {
    obs::SpanStartEvent root;
    root.key = "r";
    root.name = obs::FixedText("tarvex.request");
    root.trace_context = context("4bf92f3577b34da6a3ce929d0e0e4736", "00abbad3b4a0df1b", 1);
    root.parent = obs::RemoteParent{"4bf92f3577b34da6a3ce929d0e0e4736", "1111111111111111", {}, {}};
    root.links.push_back(
        {"4bf92f3577b34da6a3ce929d0e0e4736", "2222222222222222", {{"k", "v"}}, true});
    // A link whose ids cannot be parsed is left out without harm to its span, so that only one of
    // the two links is expected.
    root.links.push_back({"bad", "2222222222222222", {}, true});
    mapper.map_span_start(root, traces);
    obs::SpanStartEvent child;
    child.key = "c";
    child.name = std::string("upstream");
    // A local parent is named by its key. The child has no context of its own, so it takes the
    // trace id and parent span id from the pending root and gets a new span id.
    child.parent = obs::LocalParent{"r"};
    mapper.map_span_start(child, traces);
    obs::SpanEndEvent end_child;
    end_child.key = "c";
    end_child.status = "refused";
    mapper.map_span_end(end_child, traces);
    obs::SpanEndEvent end_root;
    end_root.key = "r";
    // The index picks the integer alternative of the attribute value by its place, which leaves no
    // room for a conversion to another one.
    end_root.attributes.push_back({"http.response.status_code",
                                   obs::AttributeValue(std::in_place_index<3>, std::int64_t{200})});
    mapper.map_span_end(end_root, traces);
    // An end whose key has no pending span is ignored; it must not add a third span to the two
    // expected.
    obs::SpanEndEvent stray;
    stray.key = "nothing";
    mapper.map_span_end(stray, traces);

    auto spans = drain_spans();
    ASSERT_EQ(spans.size(), 2u);
    const Span& c = spans[0];
    const Span& r = spans[1];
    EXPECT_EQ(r.kind(), Span::SPAN_KIND_SERVER);
    EXPECT_EQ(c.kind(), Span::SPAN_KIND_INTERNAL);
    EXPECT_EQ(r.links_size(), 1);
    // The parent's id arrives as text and is stored as eight bytes, so sixteen digits of 1 become
    // eight bytes of 0x11.
    EXPECT_EQ(r.parent_span_id(), std::string("\x11\x11\x11\x11\x11\x11\x11\x11", 8));
    EXPECT_EQ(c.trace_id(), r.trace_id());
    EXPECT_EQ(c.parent_span_id(), r.span_id());
    EXPECT_EQ(c.span_id().size(), 8u);
    EXPECT_EQ(c.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
    EXPECT_EQ(c.status().message(), "refused");
    // An end without a failure text leaves the status out altogether instead of writing an empty
    // one.
    EXPECT_FALSE(r.has_status());
    EXPECT_GE(r.end_time_unix_nano(), r.start_time_unix_nano());
    // The attributes of the end are put after those of the start, so the last one is the response
    // status.
    EXPECT_EQ(r.attributes(r.attributes_size() - 1).key(), "http.response.status_code");
}

// A stage step's record is the span that a start and an end of that step would give, but with
// the times it carries; it takes its parent from the cache and leaves no pending span behind.
TEST_F(Fixture, StageStepMatchesItsStartAndEnd) {
    auto metadata = std::make_shared<const obs::ControlPlaneMetadata>(
        obs::ControlPlaneMetadata{{"zone", "eu"}});
    obs::SpanStartEvent root;
    root.key = "p";
    root.name = obs::FixedText("tarvex.pipeline.execute");
    mapper.map_span_start(root, traces);

    // A finished step in one event. It names its parent by key but has no key of its own, as
    // nothing has to find it again later.
    obs::CompletedSpanEvent step;
    step.parent_key = "p";
    step.label = "http";
    step.stage = "files";
    step.inverse = true;
    step.control_plane = metadata;
    step.end_attributes.push_back(
        {"bytes", obs::AttributeValue(std::in_place_index<3>, std::int64_t{7})});
    step.status = "refused";
    step.start_unix_nano = 1000;
    step.end_unix_nano = 2500;
    mapper.map_completed_span(step, traces);

    // The same step spelled out as a pair: the name is made of a prefix, the stage and a suffix
    // for the inverse direction, and the stage is repeated as an attribute. The label occurs in
    // the pair's key only, so it leaves no trace in the span.
    obs::SpanStartEvent start;
    start.key = "p:http:files:inverse";
    start.name = std::string("tarvex.stage.files.inverse");
    start.parent = obs::LocalParent{"p"};
    start.attributes.push_back({"tarvex.stage.name", std::string("files")});
    start.control_plane = metadata;
    mapper.map_span_start(start, traces);
    obs::SpanEndEvent end;
    end.key = start.key;
    end.attributes = step.end_attributes;
    end.status = step.status;
    mapper.map_span_end(end, traces);
    EXPECT_EQ(traces.cache.size(), 1u);  // the pipeline's span alone

    // An end before its start is clamped as for an end event; a missing parent gives a root.
    obs::CompletedSpanEvent early = step;
    // Two cases in one event: no pending span has this key, so the step becomes a root without a
    // parent id, and its end at 10 lies before its start at 1000, so both times come out as 1000.
    early.parent_key = "gone";
    early.end_unix_nano = 10;
    mapper.map_completed_span(early, traces);

    auto spans = drain_spans();
    ASSERT_EQ(spans.size(), 3u);
    Span& completed = spans[0];
    Span& paired = spans[1];
    EXPECT_EQ(completed.start_time_unix_nano(), 1000u);
    EXPECT_EQ(completed.end_time_unix_nano(), 2500u);
    EXPECT_EQ(completed.parent_span_id().size(), 8u);
    EXPECT_EQ(completed.parent_span_id(), paired.parent_span_id());
    EXPECT_EQ(completed.trace_id(), paired.trace_id());
    EXPECT_NE(completed.span_id(), paired.span_id());
    // The rest is byte for byte what the pair gave.
    for (Span* s : {&completed, &paired}) {
        // The id is random and the pair was timed by the clock, so these three fields are bound to
        // differ. With them cleared, equal bytes mean equal names, parents, attributes and status.
        s->clear_span_id();
        s->clear_start_time_unix_nano();
        s->clear_end_time_unix_nano();
    }
    EXPECT_EQ(completed.SerializeAsString(), paired.SerializeAsString());
    EXPECT_EQ(spans[2].start_time_unix_nano(), 1000u);
    EXPECT_EQ(spans[2].end_time_unix_nano(), 1000u);
    EXPECT_TRUE(spans[2].parent_span_id().empty());

    // Without a span buffer the span is dropped.
    traces.buffer.reset();
    // Mapping has to cope with a pipeline that has no span buffer, and the lookup of the parent
    // must leave the cache at its one entry.
    mapper.map_completed_span(step, traces);
    EXPECT_EQ(traces.cache.size(), 1u);
}

// A stage step's record gives, byte for byte, what its start and end gave, for every kind of
// attribute value, with and without a failure text, with and without a parent.
TEST_F(Fixture, StageStepBytesMatchItsStartAndEnd) {
    obs::SpanStartEvent root;
    root.key = "p";
    root.name = obs::FixedText("tarvex.pipeline.execute");
    mapper.map_span_start(root, traces);
    // This metadata belongs to the pipeline, not to the events, and its 200-character value needs
    // lengths of two bytes on the wire.
    traces.control_plane = std::make_shared<const obs::ControlPlaneMetadata>(
        obs::ControlPlaneMetadata{{"a", "1"}, {"region", std::string(200, 'r')}});
    struct Case {
        std::string parent;
        std::optional<std::string> status;
        std::string stage;
    };
    // An empty failure text is a case apart from none at all, and the long texts need two-byte
    // lengths. The last two rows sit on an edge: the 17-character key takes 19 bytes and a stage
    // name of 104 takes 108 as a nested value, 127 in all, which is the most one length byte can
    // hold; 105 makes it 128.
    const Case cases[] = {
        {"p", std::nullopt, "headers"},
        {"p", std::string(), "x"},
        {"p", std::string(300, 'e'), std::string(140, 's')},
        {"missing", "refused", "files"},
        // The stage attribute's KeyValue on both sides of one-byte lengths.
        {"p", std::nullopt, std::string(104, 'n')},
        {"p", std::nullopt, std::string(105, 'n')},
    };
    for (const Case& c : cases) {
        obs::CompletedSpanEvent step;
        step.parent_key = c.parent;
        step.label = "file";
        step.stage = c.stage;
        step.status = c.status;
        // One attribute for each kind of value. The -1 takes ten bytes as a varint, the longest
        // there is, and the last attribute has an empty name with a value whose length needs two
        // bytes.
        step.end_attributes.push_back({"flag", true});
        step.end_attributes.push_back({"off", false});
        step.end_attributes.push_back({"ratio", 0.25});
        step.end_attributes.push_back({"count", std::int64_t{-1}});
        step.end_attributes.push_back({"fixed", obs::FixedText("f")});
        step.end_attributes.push_back({"", std::string(130, 'v')});
        step.start_unix_nano = 5;
        step.end_unix_nano = 9;
        mapper.map_completed_span(step, traces);

        obs::SpanStartEvent start;
        // One key serves every round, as the end below takes the span out of the cache before the
        // next round starts another.
        start.key = "s";
        start.name = std::string("tarvex.stage.") + c.stage;
        start.parent = obs::LocalParent{c.parent};
        start.attributes.push_back({"tarvex.stage.name", c.stage});
        start.time_unix_nano = 5;
        mapper.map_span_start(start, traces);
        obs::SpanEndEvent end;
        end.key = "s";
        end.attributes = step.end_attributes;
        end.status = c.status;
        end.time_unix_nano = 9;
        mapper.map_span_end(end, traces);

        // The completed step was put into the buffer at once and the pair's span when it ended, so
        // they come out in this order.
        auto completed = traces.buffer->try_pop();
        auto paired = traces.buffer->try_pop();
        ASSERT_TRUE(completed && paired);
        // The same but for the ids that are random: the span id, and without a parent the
        // trace id too. Both come first, at fixed places.
        const std::size_t random_from = c.parent == "p" ? 20 : 2;
        // The trace id field is a tag, a length and 16 bytes, places 0 to 17. The span id's tag
        // and length follow at 18 and 19, and its eight bytes run from 20 to 27. Without a parent
        // the trace id is drawn at random too, so blanking starts at 2.
        const std::size_t random_to = 28;
        completed->replace(random_from, random_to - random_from, random_to - random_from, '\0');
        paired->replace(random_from, random_to - random_from, random_to - random_from, '\0');
        EXPECT_EQ(*completed, *paired) << c.stage.size();
    }
}

// A record's later steps give the bytes each would have given as a record of its own.
TEST_F(Fixture, LaterStepsMapAsRecordsOfTheirOwn) {
    // The pipeline's span stays pending throughout, so that all the steps below find the same
    // parent and trace.
    obs::SpanStartEvent root;
    root.key = "p";
    root.name = obs::FixedText("tarvex.pipeline.execute");
    mapper.map_span_start(root, traces);
    auto metadata = std::make_shared<const obs::ControlPlaneMetadata>(
        obs::ControlPlaneMetadata{{"zone", "eu"}});

    obs::CompletedSpanEvent first;
    first.parent_key = "p";
    first.label = "http";
    first.stage = "a";
    first.control_plane = metadata;
    first.start_unix_nano = 100;
    first.end_unix_nano = 200;
    // The three events differ in stage, direction, failure text and attributes, so a value that
    // one step passed on to the next in the same record would show in the bytes.
    obs::CompletedSpanEvent second = first;
    second.stage = "b-stage-with-a-long-name";
    second.status = "pipeline error: boom";
    second.end_attributes.push_back({"k", std::string("v")});
    second.start_unix_nano = 300;
    second.end_unix_nano = 250;  // clamped to its start
    obs::CompletedSpanEvent third = first;
    third.inverse = true;
    third.start_unix_nano = 400;
    third.end_unix_nano = 500;

    obs::CompletedSpanEvent record = first;
    for (const obs::CompletedSpanEvent* one : {&second, &third}) {
        // A later step holds only what is its own. The parent, label and control-plane metadata
        // are taken from the record that carries it, which is why they are not copied here.
        obs::LaterStageStep& step = record.later_steps.emplace_back();
        step.stage = one->stage;
        step.inverse = one->inverse;
        step.status = one->status;
        step.end_attributes = one->end_attributes;
        step.start_unix_nano = one->start_unix_nano;
        step.end_unix_nano = one->end_unix_nano;
    }
    // The record with its two later steps gives places 0 to 2 of the output, and the three
    // separate events give 3 to 5, in the same order; the loop below compares them pair by pair.
    mapper.map_completed_span(record, traces);
    for (const obs::CompletedSpanEvent* one : {&first, &second, &third})
        mapper.map_completed_span(*one, traces);

    std::vector<std::string> raw;
    while (auto e = traces.buffer->try_pop())
        raw.push_back(std::move(*e));
    ASSERT_EQ(raw.size(), 6u);
    constexpr std::size_t span_id_at = 2 + 16 + 2;  // after the trace id field
    for (auto& bytes : raw) {
        // Makes sure that there is an id to blank before replacing it. The id is drawn anew for
        // each span and would otherwise make every pair differ.
        ASSERT_GT(bytes.size(), span_id_at + 8);
        bytes.replace(span_id_at, 8, 8, '\0');
    }
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(raw[i], raw[i + 3]) << i;
    Span decoded;
    ASSERT_TRUE(decoded.ParseFromString(raw[1]));
    EXPECT_EQ(decoded.name(), "tarvex.stage.b-stage-with-a-long-name");
    // The second step ends at 250 but starts at 300, so its end is moved to 300, in a later step
    // as in an event of its own.
    EXPECT_EQ(decoded.end_time_unix_nano(), 300u);
    ASSERT_TRUE(decoded.ParseFromString(raw[2]));
    EXPECT_EQ(decoded.name(), "tarvex.stage.a.inverse");
}

// A named completed span (the file resolution's) gives the bytes its start and end gave.
TEST_F(Fixture, NamedCompletedSpanMatchesItsStartAndEnd) {
    auto metadata = std::make_shared<const obs::ControlPlaneMetadata>(
        obs::ControlPlaneMetadata{{"zone", "eu"}});
    obs::SpanStartEvent root;
    root.key = "p";
    root.name = obs::FixedText("tarvex.pipeline.execute");
    mapper.map_span_start(root, traces);

    obs::CompletedSpanEvent done;
    done.parent_key = "p";
    // With a name set, the span takes that name as it is, instead of one made from a stage, and no
    // stage is needed.
    done.name = obs::FixedText("tarvex.pipeline.file_resolve");
    // A finished span has two lists, since its pair would have brought some attributes with the
    // start and others with the end. The start's come first in the output, as the comparison with
    // the pair shows.
    done.start_attributes.push_back({"tarvex.file_resolve.request_path", std::string("/a b")});
    done.start_attributes.push_back({"tarvex.file_resolve.root_path", std::string("/srv")});
    done.end_attributes.push_back({"tarvex.file_resolve.outcome", obs::FixedText("forbidden")});
    done.end_attributes.push_back(
        {"size", obs::AttributeValue(std::in_place_index<3>, std::int64_t{-3})});
    done.status = "forbidden: /a b";
    done.control_plane = metadata;
    done.start_unix_nano = 1000;
    done.end_unix_nano = 2500;
    mapper.map_completed_span(done, traces);

    // The pair carries the same stamped times as the finished event, so no time has to be blanked
    // before the comparison.
    obs::SpanStartEvent start;
    start.key = "f";
    start.name = obs::FixedText("tarvex.pipeline.file_resolve");
    start.parent = obs::LocalParent{"p"};
    start.attributes = done.start_attributes;
    start.control_plane = metadata;
    start.time_unix_nano = 1000;
    mapper.map_span_start(start, traces);
    obs::SpanEndEvent end;
    end.key = "f";
    end.attributes = done.end_attributes;
    end.status = done.status;
    end.time_unix_nano = 2500;
    mapper.map_span_end(end, traces);

    std::vector<std::string> raw;
    while (auto e = traces.buffer->try_pop())
        raw.push_back(std::move(*e));
    ASSERT_EQ(raw.size(), 2u);
    Span decoded;
    ASSERT_TRUE(decoded.ParseFromString(raw[0]));
    EXPECT_EQ(decoded.name(), "tarvex.pipeline.file_resolve");
    EXPECT_EQ(decoded.attributes_size(), 5);  // control plane, two at the start, two at the end
    // Byte for byte the same but for the span id (random), which follows the trace id field.
    constexpr std::size_t span_id_at = 2 + 16 + 2;
    ASSERT_GT(raw[0].size(), span_id_at + 8);
    // The ids must differ before they are blanked. This also shows that the offset really points
    // at the id and not at bytes which are equal anyway.
    EXPECT_NE(raw[0].substr(span_id_at, 8), raw[1].substr(span_id_at, 8));
    raw[0].replace(span_id_at, 8, 8, '\0');
    raw[1].replace(span_id_at, 8, 8, '\0');
    EXPECT_EQ(raw[0], raw[1]);
}

// Stage steps share their parent's key; whatever happens to the parent between two steps, each
// step gets the parent pending at that moment, as a lookup by key would give.
TEST_F(Fixture, StageStepsFollowTheirParentThroughCacheChanges) {
    // Room for two pending spans only, so that a third start has to push one out.
    traces.cache = SpanCache(2);
    const obs::SpanKey key = "p";
    obs::CompletedSpanEvent step;
    // One event is used for all the steps, with the same parent key each time, so only the state
    // of the cache can change which parent a step gets.
    step.parent_key = key;
    step.label = "http";
    step.stage = "s";
    // The helpers start and end a span by key alone. The numbers in the comments below count the
    // spans as they reach the buffer, which is how the checks at the end address them.
    auto start = [&](std::string k) {
        obs::SpanStartEvent root;
        root.key = std::move(k);
        root.name = obs::FixedText("tarvex.pipeline.execute");
        mapper.map_span_start(root, traces);
    };
    auto end = [&](std::string k) {
        obs::SpanEndEvent e;
        e.key = std::move(k);
        mapper.map_span_end(e, traces);
    };
    start("p");
    mapper.map_completed_span(step, traces);  // 0: the first parent
    mapper.map_completed_span(step, traces);  // 1: the same
    start("p");                               // the first parent is evicted (2) by a second
    mapper.map_completed_span(step, traces);  // 3: the second parent
    end("p");                                 // 4
    mapper.map_completed_span(step, traces);  // 5: no parent left
    start("p");
    start("x");
    mapper.map_completed_span(step, traces);  // 6: the third parent, most recently used now
    start("y");                               // 7: evicts x, not p
    mapper.map_completed_span(step, traces);  // 8: still the third parent
    end("p");                                 // 9
    auto spans = drain_spans();
    // Six steps, the first parent evicted, the second ended, x evicted and the third ended make
    // ten. The span y is still pending and does not appear.
    ASSERT_EQ(spans.size(), 10u);
    // A step leaves before its parent does, so its parent id is compared with the id of a span
    // further on in the list.
    EXPECT_EQ(spans[0].parent_span_id(), spans[2].span_id());
    EXPECT_EQ(spans[1].parent_span_id(), spans[2].span_id());
    EXPECT_EQ(spans[3].parent_span_id(), spans[4].span_id());
    EXPECT_NE(spans[2].span_id(), spans[4].span_id());
    EXPECT_TRUE(spans[5].parent_span_id().empty());
    EXPECT_EQ(spans[7].name(), "tarvex.pipeline.execute");
    // Step 6 made p the most recently used entry. Without that, the start of y would have evicted
    // p, which is older than x, and step 8 would have found no parent.
    EXPECT_EQ(spans[6].parent_span_id(), spans[9].span_id());
    EXPECT_EQ(spans[8].parent_span_id(), spans[9].span_id());
    EXPECT_NE(spans[9].span_id(), spans[4].span_id());
}

// A start or end stamped by its emitter keeps its time; an end stamped before its start still
// ends at the start.
TEST_F(Fixture, StampedSpanTimes) {
    struct Case {
        std::uint64_t start, end, want_start, want_end;
    };
    // Read before the unstamped span is started at the end of the test, so that span's start
    // cannot be earlier.
    const std::uint64_t now = now_unix_nano();
    // The second case ends at 50, before its start at 100, and must come out with both times at
    // 100, as a negative duration makes no sense to a receiver.
    for (const Case& c : {Case{100, 300, 100, 300}, Case{100, 50, 100, 100}}) {
        obs::SpanStartEvent start;
        start.key = "k";
        start.name = obs::FixedText("work");
        start.time_unix_nano = c.start;
        mapper.map_span_start(start, traces);
        obs::SpanEndEvent end;
        end.key = "k";
        end.time_unix_nano = c.end;
        mapper.map_span_end(end, traces);
        auto spans = drain_spans();
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_EQ(spans[0].start_time_unix_nano(), c.want_start);
        EXPECT_EQ(spans[0].end_time_unix_nano(), c.want_end);
    }
    // Unstamped: the mapper's clock.
    obs::SpanStartEvent start;
    // With no time set, start and end fall back to the mapper's clock. The key can be used again
    // because each earlier span was ended.
    start.key = "k";
    start.name = obs::FixedText("work");
    mapper.map_span_start(start, traces);
    obs::SpanEndEvent end;
    end.key = "k";
    mapper.map_span_end(end, traces);
    auto spans = drain_spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_GE(spans[0].start_time_unix_nano(), now);
}

TEST_F(Fixture, FullSpanCacheEvictsTheOldest) {
    // The loop runs up to and including the capacity, one start more than the cache can hold, so
    // exactly one span must leave it.
    for (int i = 0; i <= static_cast<int>(kSpanCacheCapacity); ++i) {
        obs::SpanStartEvent start;
        start.key = std::to_string(i);
        start.name = obs::FixedText("work");
        mapper.map_span_start(start, traces);
    }
    auto spans = drain_spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].status().message(), "Span evicted to prevent unbound memory growth");
    EXPECT_EQ(traces.cache.size(), kSpanCacheCapacity);
    // The first one started is the one evicted.
    obs::SpanEndEvent end;
    // Its pending span is gone, so this end finds nothing and gives no span. That tells which of
    // the equally named spans was evicted.
    end.key = "0";
    mapper.map_span_end(end, traces);
    EXPECT_TRUE(drain_spans().empty());

    // A second start under a key replaces the first, which leaves as evicted.
    obs::SpanStartEvent again;
    // The key 5 is still pending from the loop. The old span goes out before the new one takes the
    // key, so that no started span is lost; the end that follows then finishes the new one.
    again.key = "5";
    again.name = obs::FixedText("again");
    mapper.map_span_start(again, traces);
    spans = drain_spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name(), "work");
    end.key = "5";
    mapper.map_span_end(end, traces);
    spans = drain_spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name(), "again");
}

// Keys numbered past where they fit a string's own buffer, up to the largest numbers: two
// requests at once, with keys that differ in their last digits only, each get their own
// pipeline as child and their pipeline's steps and file resolution as its children.
TEST_F(Fixture, HighNumberedKeysLinkEachSpanToItsParent) {
    for (const std::uint64_t first :
         {std::uint64_t{1}, std::uint64_t{9'999'998}, std::uint64_t{999'999'999'999},
          std::uint64_t{1} << 63, std::uint64_t{18'446'744'073'709'551'610u}}) {
        SCOPED_TRACE(first);
        // Each case uses four numbers in a row. From 9999998 the request keys grow from 15 to 16
        // characters between the two requests, and the largest start plus 3 still fits 64 bits, so
        // the numbers do not wrap.
        struct Request {
            std::string key, pipeline;
        };
        const Request requests[] = {
            {"request:" + std::to_string(first), "pipeline:" + std::to_string(first + 1)},
            {"request:" + std::to_string(first + 2), "pipeline:" + std::to_string(first + 3)}};
        obs::SpanRecordBlock block;
        // Both requests are pending before either has a step, so a lookup that took one key for
        // another similar one would link spans across the requests.
        for (const Request& r : requests) {
            obs::SpanStartRecord request;
            request.key = r.key;
            request.name = "tarvex.request";
            request.time_unix_nano = 10;
            ASSERT_TRUE(block.append(request));
            obs::SpanStartRecord pipeline;
            pipeline.key = r.pipeline;
            pipeline.name = "tarvex.pipeline.execute";
            pipeline.parent = obs::SpanParentKind::Local;
            // The parent is named by key again. The request's record comes before it in the block
            // and is mapped first, so the pipeline's start finds it pending.
            pipeline.local_parent = r.key;
            pipeline.time_unix_nano = 11;
            ASSERT_TRUE(block.append(pipeline));
        }
        for (const Request& r : requests) {
            // The group holds what a pipeline's steps have in common, the parent key, the label
            // and the metadata, under a number of its own, so that the steps themselves carry only
            // their differences.
            const obs::SpanStepGroup group{r.pipeline, "http", nullptr,
                                           obs::next_span_step_group_id()};
            const obs::SpanStepParts steps[] = {{"headers", false, nullptr, {}, 12, 13},
                                                {"headers", true, nullptr, {}, 14, 15}};
            ASSERT_TRUE(block.append(group, steps));
            obs::SpanStepRecord resolve;
            resolve.parent_key = r.pipeline;
            resolve.name = "tarvex.pipeline.file_resolve";
            resolve.start_unix_nano = 13;
            resolve.end_unix_nano = 14;
            ASSERT_TRUE(block.append(resolve));
        }
        for (const Request& r : requests) {
            // The pipeline ends before its request, which fixes the places of the two in the
            // output that the checks below count on.
            for (const std::string& key : {r.pipeline, r.key}) {
                obs::SpanEndRecord end;
                end.key = key;
                end.time_unix_nano = 20;
                ASSERT_TRUE(block.append(end));
            }
        }
        mapper.map_span_block(block, traces);
        // Every start has had its end, so a span left behind would mean that an end had missed its
        // key.
        EXPECT_EQ(traces.cache.size(), 0u);
        auto spans = drain_spans();
        // Per request: two steps and the resolution, then the pipeline and the request.
        ASSERT_EQ(spans.size(), 10u);
        // The six step and resolution spans come first, three per request. Then pipeline and
        // request alternate: for i = 1 the pipeline is at 8, the request at 9, and the children
        // are at 3 to 5.
        for (std::size_t i = 0; i < 2; ++i) {
            const Span& pipeline = spans[6 + 2 * i];
            const Span& request = spans[7 + 2 * i];
            EXPECT_EQ(pipeline.name(), "tarvex.pipeline.execute");
            EXPECT_EQ(request.name(), "tarvex.request");
            EXPECT_TRUE(request.parent_span_id().empty());
            EXPECT_EQ(pipeline.parent_span_id(), request.span_id());
            EXPECT_EQ(pipeline.trace_id(), request.trace_id());
            for (std::size_t j = 3 * i; j < 3 * i + 3; ++j) {
                EXPECT_EQ(spans[j].parent_span_id(), pipeline.span_id()) << j;
                EXPECT_EQ(spans[j].trace_id(), pipeline.trace_id()) << j;
            }
        }
        // Neither request has a remote parent or a context, so each draws a trace id of its own;
        // equal ones would mean that the two were joined into one trace.
        EXPECT_NE(spans[7].trace_id(), spans[9].trace_id());
    }
}

// The cache against a plain list-and-map model under a random mix of starts, lookups and ends
// over a key set larger than the capacity: small capacities crowd its index, so entries share
// their probe runs and every removal has runs to close up behind it.
TEST(SpanCacheModel, AgreesWithAListAndMap) {
    // A capacity, the number of different keys, and a seed that makes a failing run repeatable.
    // With more keys than room the cache has to evict; the pairs with fewer keys never fill it.
    struct Case {
        std::size_t capacity;
        int keys;
        std::uint64_t seed;
    };
    // The last ones hold fewer keys than they could: their index grows as they fill.
    for (const Case c :
         {Case{1, 3, 1}, Case{2, 5, 2}, Case{3, 9, 3}, Case{7, 20, 4}, Case{64, 150, 5},
          Case{1000, 1500, 6}, Case{4000, 3000, 7}, Case{kSpanCacheCapacity, 700, 8}}) {
        SCOPED_TRACE(c.capacity);
        SpanCache cache(c.capacity);
        reference::ReferenceSpanCache model(c.capacity);
        std::mt19937_64 random(c.seed);
        // A pending span's bytes serve as its label here. The label is the number of the step that
        // inserted it, so two spans under one key can be told apart.
        auto label_of = [](const std::optional<PendingSpan>& span) {
            return span ? span->bytes : std::string("none");
        };
        auto model_label = [](const auto& span) {
            return span ? span->name() : std::string("none");
        };
        // Keys of every length a hash reads differently: short, one or two words, up to four,
        // and longer; some past the short-string size, some past the span key's inline room.
        auto key_of = [](std::uint64_t k) {
            // The number itself picks the prefix, so a key has the same text each time it is
            // drawn: 7 gives pipeline:7. Different numbers give different keys.
            static const char* const prefixes[] = {
                "r", "request:", "pipeline:", "request:1844674407370955",
                "request-pipeline-span-of-a-long-kind:"};
            return prefixes[k % std::size(prefixes)] + std::to_string(k);
        };
        for (int step = 0; step < 20000; ++step) {
            // The draws come from one generator and are applied to cache and model alike, so the
            // two see the same operations in the same order.
            const std::uint64_t k = random() % static_cast<std::uint64_t>(c.keys);
            const std::string key = key_of(k);
            const std::string label = std::to_string(step);
            // Half of the steps insert, a quarter look up and a quarter remove, which keeps a
            // small cache full most of the time and its removals frequent.
            switch (random() % 4) {
                case 0:
                case 1: {
                    PendingSpan span;
                    span.bytes = label;
                    Span model_span;
                    model_span.set_name(label);
                    // An insert returns the span that it pushed out, whether the older one under
                    // the same key or the least recently used. Comparing labels checks which span
                    // left, and therefore the order of use.
                    ASSERT_EQ(label_of(cache.insert(key, std::move(span))),
                              model_label(model.insert(key, std::move(model_span))))
                        << "insert " << key;
                    break;
                }
                case 2: {
                    // Two forms of the lookup are used in turn and must do the same: find the span
                    // and make it the most recently used. If one of them failed to move the entry,
                    // a later eviction would differ from the model's.
                    const PendingSpan* got =
                        step % 2 == 0 ? cache.touch(key) : cache.touch_repeated(key);
                    const Span* want = model.touch(key);
                    ASSERT_EQ(got ? got->bytes : "none", want ? want->name() : "none")
                        << "touch " << key;
                    break;
                }
                case 3:
                    if (step % 2 == 0) {
                        // Removal has two forms as well: even steps get the span back as a result,
                        // odd ones have it passed to a function.
                        ASSERT_EQ(label_of(cache.remove(key)), model_label(model.remove(key)))
                            << "remove " << key;
                    } else {
                        std::optional<PendingSpan> taken;
                        // The function runs after the entry has left the cache, so it may use the
                        // cache itself; the lookup inside it has to find nothing under the key.
                        const bool found = cache.take(key, [&](PendingSpan& span) {
                            // Nothing in the cache holds it any more.
                            EXPECT_EQ(cache.touch(key), nullptr);
                            taken = std::move(span);
                        });
                        // The function must have run exactly when the result says that the key was
                        // found.
                        ASSERT_EQ(found, taken.has_value());
                        ASSERT_EQ(label_of(taken), model_label(model.remove(key)))
                            << "take " << key;
                    }
            }
            // Checked after every operation, so that an entry lost or kept by mistake is reported
            // at the step where it happened.
            ASSERT_EQ(cache.size(), model.size());
        }
        // Every key still held is found, and nothing else.
        for (int k = 0; k < c.keys; ++k) {
            // Going through all the keys, not only those held, also shows keys the cache claims to
            // have and the model does not. Each removal empties the cache a little more, down to
            // the zero checked below.
            const std::string key = key_of(static_cast<std::uint64_t>(k));
            ASSERT_EQ(label_of(cache.remove(key)), model_label(model.remove(key))) << key;
        }
        EXPECT_EQ(cache.size(), 0u);
    }
}

TEST_F(Fixture, UnsampledAndAllZeroContexts) {
    obs::SpanStartEvent start;
    start.key = "k";
    start.name = obs::FixedText("tarvex.request");
    // Here the context has a usable span id beside its all-zero trace id. The span must still get
    // a trace id of 16 bytes that is not zero, while the unsampled flag is kept.
    start.trace_context = context("00000000000000000000000000000000", "00abbad3b4a0df1b", 0);
    mapper.map_span_start(start, traces);
    obs::SpanEndEvent end;
    end.key = "k";
    mapper.map_span_end(end, traces);
    auto spans = drain_spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].trace_id().size(), 16u);
    EXPECT_NE(spans[0].trace_id(), std::string(16, '\0'));
    EXPECT_EQ(spans[0].flags(), 0u);
}

// A clock that stands still. Spans without a time of their own get the same one from every mapper
// that uses it, so their bytes can be compared without blanking.
std::uint64_t pinned_clock() {
    return 7000;
}

// A request's spans as the request thread hands them over now, a block of records, give the
// receivers byte for byte what their events gave: a request with a remote parent, baggage and
// control-plane metadata, its pipeline, stage steps (one record each, where the events gathered
// them into one), the file resolution, failures, and an end for a span never started.
TEST(SpanRecordMapping, BlockGivesTheBytesOfItsEvents) {
    boost::asio::io_context io;
    // Builds both pipelines from one recipe, with the same baggage rule and metadata, so that a
    // difference in the output can only come from the mapping.
    auto traces_entry = [&] {
        TracesPipelineEntry t{
            SpanCache{}, {}, std::make_shared<SpanBuffer>(io.get_executor(), 64), nullptr, nullptr};
        t.baggage_rules.push_back({"tenant", std::nullopt, std::nullopt, std::nullopt});
        t.control_plane = std::make_shared<const obs::ControlPlaneMetadata>(
            obs::ControlPlaneMetadata{{"cluster", "a"}});
        return t;
    };
    TracesPipelineEntry by_event = traces_entry();
    TracesPipelineEntry by_record = traces_entry();
    // The two mappers share the clock and the seed. Their random ids are equal as long as both
    // paths draw them in the same order and number, so the ids are part of the comparison too.
    EventMapper event_mapper(nullptr, pinned_clock, 11);
    EventMapper record_mapper(nullptr, pinned_clock, 11);
    auto metadata = std::make_shared<const obs::ControlPlaneMetadata>(
        obs::ControlPlaneMetadata{{"region", "eu"}});
    std::optional<obs::TraceContext> trace =
        context("4bf92f3577b34da6a3ce929d0e0e4736", "00abbad3b4a0df1b", 1);
    trace->baggage = "tenant=acme";
    trace->tracestate = "vendor=1";
    // Kept in a variable because the record for the request takes the address of it, while the
    // event holds a copy of the text.
    const std::optional<std::string> baggage = "tenant=acme";

    // The events, as the request thread built them before.
    obs::SpanStartEvent request;
    request.key = "request-1";
    request.name = obs::FixedText("tarvex.request");
    request.parent =
        obs::RemoteParent{"4bf92f3577b34da6a3ce929d0e0e4736", "1111111111111111", baggage, true};
    request.trace_context = trace;
    // The event has two attribute lists, and the record below fills the same two. The order in
    // which they reach the span is therefore checked as well.
    request.dynamic_attributes.push_back({"http.request.method", std::string("GET")});
    request.dynamic_attributes.push_back({"url.path", std::string("/small.txt")});
    request.dynamic_attributes.push_back(
        {"server.port", obs::AttributeValue(std::in_place_index<3>, std::int64_t{8080})});
    request.attributes.push_back({"url.full", std::string("/small.txt?a=1")});
    request.control_plane = metadata;
    request.time_unix_nano = 1000;
    obs::SpanStartEvent pipeline;
    pipeline.key = "pipeline-1";
    pipeline.name = obs::FixedText("tarvex.pipeline.execute");
    pipeline.parent = obs::LocalParent{"request-1"};
    pipeline.attributes.push_back({"tarvex.pipeline.log_prefix", std::string("[host] ")});
    pipeline.control_plane = metadata;
    pipeline.time_unix_nano = 1100;
    // One event holds all three stage steps, this one and two later ones, whereas the block gets a
    // record for each. Both ways have to give three spans in the same order.
    obs::CompletedSpanEvent steps;
    steps.parent_key = "pipeline-1";
    steps.label = "http";
    steps.stage = "headers";
    steps.control_plane = metadata;
    steps.start_unix_nano = 1200;
    steps.end_unix_nano = 1300;
    obs::LaterStageStep& files = steps.later_steps.emplace_back();
    files.stage = "files";
    files.status = "refused";
    // The second step fails and has attributes, the first has neither, so whatever leaked from one
    // step to its neighbours would be seen.
    files.end_attributes.push_back({"tarvex.static.path", std::string("/srv/small.txt")});
    files.end_attributes.push_back({"cached", obs::AttributeValue(std::in_place_index<2>, true)});
    files.start_unix_nano = 1300;
    files.end_unix_nano = 1400;
    obs::LaterStageStep& inverse = steps.later_steps.emplace_back();
    inverse.stage = "headers";
    inverse.inverse = true;
    inverse.end_attributes.push_back({"ratio", obs::AttributeValue(std::in_place_index<4>, 0.5)});
    inverse.start_unix_nano = 1400;
    inverse.end_unix_nano = 1350;  // clamped to its start
    obs::CompletedSpanEvent resolve;
    resolve.parent_key = "pipeline-1";
    resolve.name = obs::FixedText("tarvex.pipeline.file_resolve");
    resolve.start_attributes.push_back(
        {"tarvex.file_resolve.request_path", std::string("/small.txt")});
    resolve.end_attributes.push_back({"tarvex.file_resolve.outcome", obs::FixedText("resolved")});
    resolve.control_plane = metadata;
    resolve.start_unix_nano = 1450;
    resolve.end_unix_nano = 1460;
    obs::SpanEndEvent pipeline_end;
    pipeline_end.key = "pipeline-1";
    pipeline_end.name = obs::FixedText("tarvex.pipeline.execute");
    pipeline_end.status = "builtin error 404";
    pipeline_end.control_plane = metadata;
    pipeline_end.time_unix_nano = 1500;
    obs::SpanEndEvent request_end;
    request_end.key = "request-1";
    request_end.name = obs::FixedText("tarvex.request");
    request_end.attributes.push_back(
        {"http.response.status_code",
         obs::AttributeValue(std::in_place_index<3>, std::int64_t{404})});
    request_end.attributes.push_back({"error.type", std::string("404")});
    request_end.control_plane = metadata;
    request_end.time_unix_nano = 1600;
    // No start has this key. Neither path may give a span for it or draw an id, or the ids that
    // follow would no longer agree.
    obs::SpanEndEvent stray;
    stray.key = "never-started";
    stray.time_unix_nano = 1700;
    // A root without a time: the mapper's clock gives it.
    obs::SpanStartEvent orphan;
    orphan.key = "orphan";
    orphan.name = obs::FixedText("tarvex.request");
    obs::SpanEndEvent orphan_end;
    orphan_end.key = "orphan";

    // This order is the one in which the records are appended below. Starts and steps draw ids, so
    // swapping two calls on one side only would change the ids of both.
    event_mapper.map_span_start(request, by_event);
    event_mapper.map_span_start(pipeline, by_event);
    event_mapper.map_completed_span(steps, by_event);
    event_mapper.map_completed_span(resolve, by_event);
    event_mapper.map_span_end(pipeline_end, by_event);
    event_mapper.map_span_end(request_end, by_event);
    event_mapper.map_span_end(stray, by_event);
    event_mapper.map_span_start(orphan, by_event);
    event_mapper.map_span_end(orphan_end, by_event);

    // The same spans as records.
    obs::SpanRecordBlock block;
    // A record refers to its attributes where they lie instead of holding copies, so these arrays
    // and single values have to outlive the append that reads them.
    const obs::AttributeRef dynamic[] = {obs::AttributeRef::owned("http.request.method", "GET"),
                                         obs::AttributeRef::owned("url.path", "/small.txt"),
                                         obs::AttributeRef::int64("server.port", 8080)};
    const obs::AttributeRef url_full = obs::AttributeRef::owned("url.full", "/small.txt?a=1");
    obs::SpanStartRecord r_request;
    r_request.key = "request-1";
    r_request.name = "tarvex.request";
    r_request.parent = obs::SpanParentKind::Remote;
    // The baggage goes in as a pointer to the optional, which keeps three cases apart: no pointer,
    // an empty optional and a text.
    r_request.remote = {"4bf92f3577b34da6a3ce929d0e0e4736", "1111111111111111", &baggage, true};
    r_request.trace_context = &trace;
    r_request.dynamic_attributes = dynamic;
    // A single attribute is passed as a span of length one over the variable, which saves an
    // array.
    r_request.attributes = std::span<const obs::AttributeRef>(&url_full, 1);
    r_request.control_plane = &metadata;
    r_request.time_unix_nano = 1000;
    ASSERT_TRUE(block.append(r_request));
    const obs::AttributeRef prefix =
        obs::AttributeRef::owned("tarvex.pipeline.log_prefix", "[host] ");
    obs::SpanStartRecord r_pipeline;
    r_pipeline.key = "pipeline-1";
    r_pipeline.name = "tarvex.pipeline.execute";
    r_pipeline.parent = obs::SpanParentKind::Local;
    r_pipeline.local_parent = "request-1";
    r_pipeline.attributes = std::span<const obs::AttributeRef>(&prefix, 1);
    r_pipeline.control_plane = &metadata;
    r_pipeline.time_unix_nano = 1100;
    ASSERT_TRUE(block.append(r_pipeline));
    auto step = [&](std::string_view stage, bool inverse, std::optional<std::string_view> status,
                    std::span<const obs::AttributeRef> attributes, std::uint64_t start,
                    std::uint64_t end) {
        // The record is gone when the helper returns, long before the block is mapped, so the
        // append has to take its content into the block.
        obs::SpanStepRecord r;
        r.parent_key = "pipeline-1";
        r.label = "http";
        r.stage = stage;
        r.inverse = inverse;
        r.status = status;
        r.end_attributes = attributes;
        r.control_plane = &metadata;
        r.start_unix_nano = start;
        r.end_unix_nano = end;
        return block.append(r);
    };
    const obs::AttributeRef files_attributes[] = {
        obs::AttributeRef::owned("tarvex.static.path", "/srv/small.txt"),
        obs::AttributeRef::flag("cached", true)};
    const obs::AttributeRef ratio = obs::AttributeRef::float64("ratio", 0.5);
    ASSERT_TRUE(step("headers", false, std::nullopt, {}, 1200, 1300));
    ASSERT_TRUE(step("files", false, "refused", files_attributes, 1300, 1400));
    // The end at 1350 lies before the start at 1400, as in the event above; both paths must move
    // it to 1400.
    ASSERT_TRUE(step("headers", true, std::nullopt, std::span<const obs::AttributeRef>(&ratio, 1),
                     1400, 1350));
    const obs::AttributeRef resolve_start =
        obs::AttributeRef::owned("tarvex.file_resolve.request_path", "/small.txt");
    // Passed as fixed text because the event used fixed text for the same attribute; the
    // attributes made with owned stand for the strings in the events.
    const obs::AttributeRef resolve_end =
        obs::AttributeRef::fixed("tarvex.file_resolve.outcome", "resolved");
    obs::SpanStepRecord r_resolve;
    r_resolve.parent_key = "pipeline-1";
    r_resolve.name = "tarvex.pipeline.file_resolve";
    r_resolve.start_attributes = std::span<const obs::AttributeRef>(&resolve_start, 1);
    r_resolve.end_attributes = std::span<const obs::AttributeRef>(&resolve_end, 1);
    r_resolve.control_plane = &metadata;
    r_resolve.start_unix_nano = 1450;
    r_resolve.end_unix_nano = 1460;
    ASSERT_TRUE(block.append(r_resolve));
    obs::SpanEndRecord r_pipeline_end;
    r_pipeline_end.key = "pipeline-1";
    r_pipeline_end.name = "tarvex.pipeline.execute";
    r_pipeline_end.status = "builtin error 404";
    r_pipeline_end.control_plane = &metadata;
    r_pipeline_end.time_unix_nano = 1500;
    ASSERT_TRUE(block.append(r_pipeline_end));
    const obs::AttributeRef end_attributes[] = {
        obs::AttributeRef::int64("http.response.status_code", 404),
        obs::AttributeRef::owned("error.type", "404")};
    obs::SpanEndRecord r_request_end;
    r_request_end.key = "request-1";
    r_request_end.name = "tarvex.request";
    r_request_end.attributes = end_attributes;
    r_request_end.control_plane = &metadata;
    r_request_end.time_unix_nano = 1600;
    ASSERT_TRUE(block.append(r_request_end));
    obs::SpanEndRecord r_stray;
    r_stray.key = "never-started";
    r_stray.time_unix_nano = 1700;
    ASSERT_TRUE(block.append(r_stray));
    obs::SpanStartRecord r_orphan;
    // No time is set on the start or the end, so both take the pinned clock's 7000, as the events
    // for this key do.
    r_orphan.key = "orphan";
    r_orphan.name = "tarvex.request";
    ASSERT_TRUE(block.append(r_orphan));
    obs::SpanEndRecord r_orphan_end;
    r_orphan_end.key = "orphan";
    ASSERT_TRUE(block.append(r_orphan_end));
    record_mapper.map_span_block(block, by_record);

    auto drain = [](TracesPipelineEntry& t) {
        std::vector<std::string> out;
        while (auto e = t.buffer->try_pop())
            out.push_back(std::move(*e));
        return out;
    };
    const std::vector<std::string> expected = drain(by_event);
    // Three stage steps, the file resolution, the pipeline, the request and the orphan make seven;
    // the stray end adds none. The fixed number keeps two empty outputs from passing as equal.
    ASSERT_EQ(expected.size(), 7u);
    EXPECT_EQ(drain(by_record), expected);
    EXPECT_EQ(by_record.cache.size(), by_event.cache.size());
}

// A block's records are mapped from the block's bytes in place. Every record shape, each one a
// row, gives the spans (bytes, ids drawn from the same seed, cache contents) that the reader's
// events give through the event mapping.
TEST(SpanRecordMapping, EveryRecordShapeGivesTheBytesOfItsEvent) {
    using Ref = obs::AttributeRef;
    // Texts of 300 and 121 characters: the first needs a two-byte length by itself, the second
    // only once its name and the nested fields are added.
    const std::string long_text(300, 'x');
    const std::string mid_text(121, 'y');
    const std::optional<std::string> remote_baggage = "tenant=remote";
    std::optional<obs::TraceContext> sampled =
        context("4bf92f3577b34da6a3ce929d0e0e4736", "00abbad3b4a0df1b", 1);
    sampled->baggage = "tenant=acme,other=1";
    sampled->tracestate = "vendor=1";
    std::optional<obs::TraceContext> unsampled =
        context("4bf92f3577b34da6a3ce929d0e0e4736", "00abbad3b4a0df1b", 0);
    // Present but empty, here for the tracestate and below for the baggage, is a case apart from
    // absent, and both paths have to treat it alike.
    unsampled->tracestate = "";
    std::optional<obs::TraceContext> zeros =
        context("00000000000000000000000000000000", "0000000000000000", 1);
    zeros->baggage = "";
    const auto metadata = std::make_shared<const obs::ControlPlaneMetadata>(
        obs::ControlPlaneMetadata{{"region", "eu"}, {"zone", mid_text}});
    // Each way of making an attribute, with both flags, a negative and a very large integer, and
    // an attribute without a name.
    const Ref every_kind[] = {Ref::fixed("fixed", "f"),    Ref::owned("owned", long_text),
                              Ref::owned("", "no name"),   Ref::owned("mid", mid_text),
                              Ref::flag("yes", true),      Ref::flag("no", false),
                              Ref::int64("negative", -5),  Ref::int64("big", std::int64_t{1} << 62),
                              Ref::float64("ratio", -0.25)};
    const Ref one[] = {Ref::owned("k", "v")};
    // Names and values on both sides of the sizes where a KeyValue's lengths stop fitting one
    // byte, and numbers of one to ten varint bytes.
    const std::string name99(99, 'n'), name100(100, 'm'), text120(120, 't'), text121(121, 't');
    // With a name of 99 characters the key field takes 101 bytes. A text of 22 adds 26 with its
    // two nested headers, 127 in all, the most that one length byte holds; a text of 23 makes it
    // 128.
    const std::string text22(22, 'u'), text23(23, 'u');
    // The first two do the same with a short name: 3 bytes for the name and 124 for a text of 120
    // make 127, and a text of 121 gives 128. The integers 127 and 128 are the last that takes one
    // varint byte and the first that takes two.
    const Ref edges[] = {Ref::owned("a", text120),     Ref::fixed("b", text121),
                         Ref::owned(name99, text22),   Ref::owned(name99, text23),
                         Ref::owned(name100, "v"),     Ref::int64(name99, -1),
                         Ref::int64(name100, 1),       Ref::int64("zero", 0),
                         Ref::int64("seven bits", 127), Ref::int64("eight bits", 128),
                         Ref::owned(name99, ""),       Ref::flag(name99, true)};

    using Writer = std::function<void(obs::SpanRecordBlock&)>;
    // Each helper returns a function that appends one record. It fills in plain defaults first and
    // lets the shape change them last, so a row states only what is special about it and can even
    // take the time back to zero.
    auto start = [](std::string_view key, obs::FixedText name, auto&& shape) {
        return [=](obs::SpanRecordBlock& block) {
            obs::SpanStartRecord r;
            r.key = key;
            r.name = name;
            r.time_unix_nano = 100;
            shape(r);
            ASSERT_TRUE(block.append(r));
        };
    };
    auto end = [](std::string_view key, auto&& shape) {
        return [=](obs::SpanRecordBlock& block) {
            obs::SpanEndRecord r;
            r.key = key;
            r.time_unix_nano = 200;
            shape(r);
            ASSERT_TRUE(block.append(r));
        };
    };
    auto step = [](std::string_view parent, auto&& shape) {
        return [=](obs::SpanRecordBlock& block) {
            obs::SpanStepRecord r;
            r.parent_key = parent;
            r.label = "http";
            r.stage = "static";
            r.start_unix_nano = 150;
            r.end_unix_nano = 160;
            shape(r);
            ASSERT_TRUE(block.append(r));
        };
    };
    // A step written from its pipeline's shared parts (id 0: every step holds them).
    auto grouped = [](std::uint64_t id, std::string_view parent, auto&& shape) {
        // The copies held by the function keep only a view of the parent key, which suffices
        // because the rows pass literals. The shape gets both the shared parts and the step's own.
        return [=](obs::SpanRecordBlock& block) {
            obs::SpanStepGroup g;
            g.parent_key = parent;
            g.label = "http";
            g.id = id;
            obs::SpanStepParts s;
            s.stage = "static";
            s.start_unix_nano = 150;
            s.end_unix_nano = 160;
            shape(g, s);
            ASSERT_TRUE(block.append(g, s));
        };
    };
    // A named variable, since a step's status is given as a pointer to a text, with null for no
    // status.
    const std::string_view refused = "refused";
    auto with_metadata = [&](obs::SpanStepGroup& g, obs::SpanStepParts&) {
        g.control_plane = &metadata;
    };
    // Takes any number of arguments, so that it fits the shapes with one record as well as the
    // grouped ones with two parts.
    auto none = [](auto&...) {};
    auto local = [](std::string_view parent) {
        return [=](obs::SpanStartRecord& r) {
            r.parent = obs::SpanParentKind::Local;
            r.local_parent = parent;
        };
    };
    struct Row {
        const char* what;
        std::vector<Writer> records;
    };
    const Row rows[] = {
        {"root with every attribute kind, both lists, metadata of its own",
         {start("a", "tarvex.request",
                [&](obs::SpanStartRecord& r) {
                    r.attributes = every_kind;
                    r.dynamic_attributes = one;
                    r.control_plane = &metadata;
                }),
          end("a", [&](obs::SpanEndRecord& r) { r.attributes = every_kind; })}},
        {"remote parent with baggage of its own, sampled context with baggage and tracestate",
         {start("a", "tarvex.request",
                [&](obs::SpanStartRecord& r) {
                    r.parent = obs::SpanParentKind::Remote;
                    r.remote = {"4bf92f3577b34da6a3ce929d0e0e4736", "1111111111111111",
                                &remote_baggage, true};
                    r.trace_context = &sampled;
                    r.attributes = one;
                }),
          end("a", [](obs::SpanEndRecord& r) { r.status = "failed"; })}},
        {"remote parent with malformed ids, unsampled context with an empty tracestate",
         {start("a", "other",
                [&](obs::SpanStartRecord& r) {
                    r.parent = obs::SpanParentKind::Remote;
                    // The trace id is no hexadecimal text, so this parent cannot be used, and
                    // neither its baggage nor its sampled flag is given.
                    r.remote = {"not hex", "1111111111111111", nullptr, std::nullopt};
                    r.trace_context = &unsampled;
                }),
          end("a", [](obs::SpanEndRecord& r) { r.status = ""; })}},
        {"all-zero context ids, empty baggage",
         {start("a", "tarvex.request", [&](obs::SpanStartRecord& r) { r.trace_context = &zeros; }),
          end("a", none)}},
        {"local parent found and missing; steps under both, named and stage steps",
         {start("p", "tarvex.request", none), start("c", "tarvex.pipeline.execute", local("p")),
          start("orphan", "x", local("missing")),
          step("c",
               [&](obs::SpanStepRecord& r) {
                   r.status = "refused";
                   r.end_attributes = every_kind;
                   r.control_plane = &metadata;
               }),
          step("c", [](obs::SpanStepRecord& r) { r.inverse = true; }),
          step("missing", [](obs::SpanStepRecord& r) { r.status = ""; }),
          step("c",
               [&](obs::SpanStepRecord& r) {
                   r.name = "tarvex.pipeline.file_resolve";
                   r.start_attributes = every_kind;
                   r.end_attributes = one;
               }),
          end("c", none), end("p", none), end("orphan", none)}},
        {"steps of two pipelines' groups in turn, with full step records between",
         {start("p", "tarvex.request", none), start("c", "tarvex.pipeline.execute", local("p")),
          grouped(1, "c", with_metadata),
          grouped(1, "c",
                  [&](obs::SpanStepGroup& g, obs::SpanStepParts& s) {
                      // Every step of group 1 passes the same parent, label and metadata, because
                      // steps with one group number are written from shared parts; only the status
                      // and attributes are this step's own.
                      with_metadata(g, s);
                      s.status = &refused;
                      s.end_attributes = every_kind;
                  }),
          grouped(2, "p", [](obs::SpanStepGroup&, obs::SpanStepParts& s) { s.inverse = true; }),
          grouped(1, "c", with_metadata), grouped(0, "c", none), step("c", none),
          grouped(1, "c", with_metadata), grouped(3, "missing", none), end("c", none),
          end("p", none)}},
        {"attributes around the one-byte lengths of a KeyValue, in every list",
         {start("a", "tarvex.request",
                [&](obs::SpanStartRecord& r) {
                    // The same edge sizes go into both lists here and into the steps' and the
                    // end's lists below, as each list is written in its own place in the span.
                    r.attributes = edges;
                    r.dynamic_attributes = edges;
                }),
          step("a",
               [&](obs::SpanStepRecord& r) {
                   r.start_attributes = edges;
                   r.end_attributes = edges;
               }),
          grouped(0, "a",
                  [&](obs::SpanStepGroup&, obs::SpanStepParts& s) { s.end_attributes = edges; }),
          end("a", [&](obs::SpanEndRecord& r) { r.attributes = edges; })}},
        {"a step's parent ends and starts again between two of its steps",
         {start("p", "tarvex.request", none), step("p", none), end("p", none),
          start("p", "tarvex.request", none), step("p", none), end("p", none)}},
        {"same key started twice, end without start, start left pending",
         {start("a", "one", none), start("a", "two", local("a")), end("a", none),
          end("never", none), start("pending", "three", none)}},
        {"times of zero take the clock; an end before its start takes the start",
         {start("a", "t", [](obs::SpanStartRecord& r) { r.time_unix_nano = 0; }),
          step("a", [](obs::SpanStepRecord& r) { r.start_unix_nano = r.end_unix_nano = 0; }),
          step("a", [](obs::SpanStepRecord& r) { r.end_unix_nano = 1; }),
          end("a", [](obs::SpanEndRecord& r) { r.time_unix_nano = 50; })}},
    };

    // Passes each event that the reader rebuilds from a block straight to the event mapping. It
    // holds references only, so the mapper and the pipeline must outlive the reading.
    struct Replay final : obs::SpanRecordReader::Visitor {
        EventMapper& mapper;
        TracesPipelineEntry& traces;
        Replay(EventMapper& m, TracesPipelineEntry& t) : mapper(m), traces(t) {}
        void start(const obs::SpanStartEvent& e) override { mapper.map_span_start(e, traces); }
        void end(const obs::SpanEndEvent& e) override { mapper.map_span_end(e, traces); }
        void completed(const obs::CompletedSpanEvent& e) override {
            mapper.map_completed_span(e, traces);
        }
    };
    boost::asio::io_context io;
    for (const Row& row : rows) {
        // Every row gets new pipelines, and new mappers with the seed set again, so that spans
        // left pending by one row cannot influence the next and a row can be run alone.
        auto entry = [&] {
            TracesPipelineEntry t{SpanCache{},
                                  {},
                                  std::make_shared<SpanBuffer>(io.get_executor(), 64),
                                  nullptr,
                                  nullptr};
            t.baggage_rules.push_back({"tenant", std::nullopt, std::nullopt, std::nullopt});
            t.control_plane = std::make_shared<const obs::ControlPlaneMetadata>(
                obs::ControlPlaneMetadata{{"cluster", "a"}});
            return t;
        };
        TracesPipelineEntry by_event = entry();
        TracesPipelineEntry by_block = entry();
        EventMapper event_mapper(nullptr, pinned_clock, 3);
        EventMapper block_mapper(nullptr, pinned_clock, 3);
        auto block = std::make_unique<obs::SpanRecordBlock>();
        for (const Writer& write : row.records)
            write(*block);
        // A failed assertion inside a writer returns from that writer only and lets the test go
        // on. This count stops it before an incomplete block is compared.
        ASSERT_EQ(block->records(), row.records.size()) << row.what;
        obs::SpanRecordReader reader;
        Replay replay(event_mapper, by_event);
        // The block is read twice without being changed: once turned back into events, which give
        // the expected bytes, and once mapped directly from its own bytes.
        reader.read(*block, replay);
        block_mapper.map_span_block(*block, by_block);

        std::vector<std::string> expected, got;
        while (auto e = by_event.buffer->try_pop())
            expected.push_back(std::move(*e));
        while (auto e = by_block.buffer->try_pop())
            got.push_back(std::move(*e));
        // Two empty outputs would be equal, so a row that gives no span at all must not pass.
        EXPECT_FALSE(expected.empty()) << row.what;
        EXPECT_EQ(got, expected) << row.what;
        // Spans left pending give no bytes to compare, so the number of them is checked here; the
        // row that leaves a start open depends on it.
        EXPECT_EQ(by_block.cache.size(), by_event.cache.size()) << row.what;
    }
}

// Entries are written over the storage their slot kept from earlier ones, and a batch is read
// in place from the slots: records and spans of sizes that shrink and grow in turn, taken out a
// few at a time through a small buffer, come out byte for byte as from a buffer never reused.
TEST(KeptSlots, EntriesOfEverySizeInTurnComeOutAsFromFreshSlots) {
    boost::asio::io_context io;
    // Equal seeds and a fixed clock make both mappers give the same bytes for the same input, so
    // any difference comes from the buffers they write to.
    EventMapper reused_mapper(nullptr, pinned_clock, 5);
    EventMapper fresh_mapper(nullptr, pinned_clock, 5);
    // Each round adds two records and two spans. Buffers of three hold that and have to use their
    // slots again from the second round on, while 512 places are more than the 20 entries of the
    // whole test.
    LogsPipelineEntry reused_logs{{}, std::make_shared<LogBuffer>(io.get_executor(), 3), {}, {}};
    LogsPipelineEntry fresh_logs{{}, std::make_shared<LogBuffer>(io.get_executor(), 512), {}, {}};
    TracesPipelineEntry reused_traces{
        SpanCache{}, {}, std::make_shared<SpanBuffer>(io.get_executor(), 3), nullptr, nullptr};
    TracesPipelineEntry fresh_traces{
        SpanCache{}, {}, std::make_shared<SpanBuffer>(io.get_executor(), 512), nullptr, nullptr};
    OtlpSettings settings;
    obs::ObservabilityBlockConfig block;

    std::vector<LogEntry> reused_records;
    std::vector<std::string> reused_spans;
    // What a pipeline does with a batch: reads the slots in place, then hands them back.
    auto take_batches = [&] {
        // Read through a const reference, by position and without taking anything out. The copies
        // are made before the entries are handed back, as their slots are free to be written again
        // after that.
        const LogBuffer& l = *reused_logs.buffer;
        for (std::size_t i = 0; i < l.size(); ++i)
            reused_records.push_back(l.front(i));
        reused_logs.buffer->pop_front(l.size());
        const SpanBuffer& t = *reused_traces.buffer;
        for (std::size_t i = 0; i < t.size(); ++i)
            reused_spans.push_back(t.front(i));
        reused_traces.buffer->pop_front(t.size());
    };
    // Sizes from empty to past the storage a slot keeps, in an order that has each slot take
    // a smaller entry after a larger one and the other way round.
    const std::size_t sizes[] = {300, 0, 5000, 1, 40000, 2, 700, 20000, 0, 64};
    // The round's size drives the length of everything below, and its number goes into the times,
    // so an entry that came out in the wrong round would differ even where the texts are empty.
    for (std::size_t round = 0; round < std::size(sizes); ++round) {
        const std::size_t n = sizes[round];
        auto entry = std::make_shared<FakeAccessLog>();
        entry->when = std::chrono::system_clock::time_point(std::chrono::seconds(1 + round));
        obs::LogEvent log;
        log.level = obs::log_level::Warn;
        log.message = std::string(n, 'm');
        log.target = "t";
        obs::SpanStartEvent start;
        start.key = "k" + std::to_string(round % 2);
        start.name = obs::FixedText("tarvex.request");
        // One attribute per hundred characters: none at size 64, 400 at size 40000. The letters
        // change from one to the next, so bytes left from an earlier entry would not match by
        // chance.
        for (std::size_t i = 0; i < n / 100; ++i)
            start.attributes.push_back({"a", std::string(90, static_cast<char>('a' + i % 26))});
        start.time_unix_nano = 10 + round;
        obs::SpanEndEvent end;
        end.key = start.key;
        // Only every third round fails. The lengths are then 30, 0, 70 and 6, so an empty failure
        // text is among them, and other rounds write spans without a status over the same storage.
        if (round % 3 == 0)
            end.status = std::string(n / 10, 'e');
        end.time_unix_nano = 20 + round;
        obs::CompletedSpanEvent step;
        step.parent_key = start.key;
        step.label = "http";
        // The one added keeps the stage name from being empty at the small sizes, where the
        // division gives zero.
        step.stage = std::string(n / 50 + 1, 's');
        step.end_attributes.push_back({"v", std::string(n, 'v')});
        step.start_unix_nano = 11 + round;
        step.end_unix_nano = 12 + round;
        // Both mappers get the same five calls in the same order, which keeps their random ids in
        // step. The step is mapped between start and end, so it finds its parent pending.
        for (auto* each : {&reused_mapper, &fresh_mapper}) {
            auto& logs = each == &reused_mapper ? reused_logs : fresh_logs;
            auto& traces = each == &reused_mapper ? reused_traces : fresh_traces;
            each->map_access_log({entry}, settings, block, logs);
            each->map_application_log(log, settings, logs);
            each->map_span_start(start, traces);
            each->map_completed_span(step, traces);
            each->map_span_end(end, traces);
        }
        // Emptied after every round, since a second round's entries would no longer fit the small
        // buffers beside the first's.
        take_batches();
    }
    std::size_t records = 0;
    while (auto e = fresh_logs.buffer->try_pop()) {
        // Stops before reading past the collected records if the small buffer gave fewer than the
        // large one; a surplus is caught by the size check after the loop.
        ASSERT_LT(records, reused_records.size());
        EXPECT_EQ(reused_records[records].scope, e->scope) << records;
        EXPECT_EQ(reused_records[records].record, e->record) << records;
        ++records;
    }
    // An access-log record and an application-log record per round, 20 over the ten sizes. The
    // number shows that the large buffer dropped nothing either.
    EXPECT_EQ(records, 2 * std::size(sizes));
    EXPECT_EQ(reused_records.size(), records);
    std::vector<std::string> fresh_spans;
    while (auto e = fresh_traces.buffer->try_pop())
        fresh_spans.push_back(std::move(*e));
    // Each round gives two spans, the step and then its parent when that one ends; comparing the
    // whole lists also checks this order.
    EXPECT_EQ(fresh_spans.size(), 2 * std::size(sizes));
    EXPECT_EQ(reused_spans, fresh_spans);
}

}  // namespace
}  // namespace tarvex::otlp
