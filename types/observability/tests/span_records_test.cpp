// Span records: what a block reads back is the event each record stands for, a block refuses
// what does not fit without writing part of it, blocks come back to their thread for reuse, and
// a queue sink keeps a thread's records in order with its span events.
#include <cstring>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/runtime.hpp"
#include "core/server_counters.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/released_messages.hpp"
#include "types/observability/span_record_layout.hpp"
#include "types/observability/span_records.hpp"
#include "types/observability/trace_sampler.hpp"

namespace tarvex::observability {
namespace {

// An attribute as the consumers read it: both kinds of text are one.
std::string text_of(const AttributeValue& value) {
    if (auto text = attribute_text(value))
        return "s:" + std::string(*text);
    if (auto* b = std::get_if<bool>(&value))
        return *b ? "b:1" : "b:0";
    if (auto* i = std::get_if<std::int64_t>(&value))
        return "i:" + std::to_string(*i);
    return "d:" + std::to_string(std::get<double>(value));
}
template <typename List>
std::string list_of(const List& list) {
    std::string out;
    for (const auto& a : list)
        out.append(std::string_view(a.name)).append("=").append(text_of(a.value)).append(";");
    return out;
}
std::string parent_of(const SpanParent& parent) {
    if (auto* local = std::get_if<LocalParent>(&parent))
        return "local " + local->key;
    if (auto* remote = std::get_if<RemoteParent>(&parent))
        return "remote " + remote->trace_id + "/" + remote->span_id + " " +
               remote->baggage.value_or("-") + " " +
               (remote->sampled ? (*remote->sampled ? "1" : "0") : "?");
    return "none";
}
std::string describe(const SpanStartEvent& e) {
    std::string out = "start " + e.key + " " + std::string(e.name.view()) + " " +
                      parent_of(e.parent) + " " + std::to_string(e.time_unix_nano) + " ";
    if (e.trace_context)
        out.append(e.trace_context->trace_id_view())
            .append("/")
            .append(e.trace_context->span_id_view())
            .append(" ")
            .append(std::to_string(e.trace_context->flags))
            .append(" ")
            .append(e.trace_context->baggage.value_or("-"))
            .append(" ")
            .append(e.trace_context->tracestate.value_or("-"));
    return out + " [" + list_of(e.attributes) + "] [" + list_of(e.dynamic_attributes) + "] " +
           std::to_string(e.links.size()) + (e.control_plane ? " cp" : "");
}
std::string describe(const SpanEndEvent& e) {
    return "end " + e.key + " " + std::string(e.name.view()) + " " + e.status.value_or("ok") + " " +
           std::to_string(e.time_unix_nano) + " [" + list_of(e.attributes) + "]" +
           (e.control_plane ? " cp" : "");
}
std::string describe(const CompletedSpanEvent& e) {
    return "step " + (e.parent_key.empty() ? std::string("-") : std::string(e.parent_key)) + " " +
           std::string(e.label) + " " + e.stage + (e.inverse ? " inverse " : " ") +
           std::string(e.name) + " [" + list_of(e.start_attributes) + "] " +
           e.status.value_or("ok") + " [" + list_of(e.end_attributes) + "] " +
           std::to_string(e.start_unix_nano) + "-" + std::to_string(e.end_unix_nano) +
           (e.control_plane ? " cp" : "");
}

struct Describer final : SpanRecordReader::Visitor {
    std::vector<std::string> seen;
    std::vector<const ControlPlaneMetadata*> metadata;
    void start(const SpanStartEvent& e) override {
        seen.push_back(describe(e));
        metadata.push_back(e.control_plane.get());
    }
    void end(const SpanEndEvent& e) override {
        seen.push_back(describe(e));
        metadata.push_back(e.control_plane.get());
    }
    void completed(const CompletedSpanEvent& e) override {
        seen.push_back(describe(e));
        metadata.push_back(e.control_plane.get());
    }
};

TraceContext context_of(const char* trace, const char* span, std::uint8_t flags) {
    TraceContext c;
    std::memcpy(c.trace_id.data(), trace, 32);
    std::memcpy(c.span_id.data(), span, 16);
    c.flags = flags;
    return c;
}

// A key's text, however it is put together and copied: inline up to its room, held apart past
// it, and the same text either way.
TEST(SpanKey, KeepsItsTextInlineOrPastItsRoom) {
    for (std::size_t n = 0; n <= 2 * SpanKey::kInline + 1; ++n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i)
            text.push_back(static_cast<char>('0' + (i * 7 + n) % 43));
        const SpanKey whole(text);
        // Appended in pieces of three, crossing the inline room midway for the longer ones.
        SpanKey pieces;
        for (std::size_t at = 0; at < n; at += 3)
            pieces.append(std::string_view(text).substr(at, 3));
        const SpanKey copy = pieces;
        SpanKey reused("a text longer than any span key's inline room, which it replaces");
        reused.assign(text);
        const SpanKey* const keys[] = {&whole, &pieces, &copy, &reused};
        for (const SpanKey* key : keys) {
            EXPECT_EQ(key->view(), text) << n;
            EXPECT_EQ(key->size(), n);
            EXPECT_EQ(key->is_inline(), n <= SpanKey::kInline) << n;
        }
        EXPECT_EQ(whole, copy);
        if (n > 0) {
            EXPECT_FALSE(whole == text.substr(0, n - 1)) << n;
        }
    }
}

// Every field of every kind of record, read back in order: the same as the event form.
TEST(SpanRecordBlock, ReadsBackTheEventOfEachRecord) {
    auto metadata = std::make_shared<const ControlPlaneMetadata>(ControlPlaneMetadata{{"z", "eu"}});
    auto other = std::make_shared<const ControlPlaneMetadata>(ControlPlaneMetadata{{"z", "us"}});
    std::optional<TraceContext> context =
        context_of("4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", 1);
    context->baggage = "k=v";
    context->tracestate = "vendor=1";
    const std::optional<std::string> baggage = "user=7";
    const std::string owned = "owned text";
    const AttributeRef attributes[] = {
        AttributeRef::fixed("fixed", "value"), AttributeRef::owned("owned", owned),
        AttributeRef::flag("flag", true),      AttributeRef::int64("int", -42),
        AttributeRef::float64("double", 0.25), AttributeRef::owned("empty", ""),
    };
    const AttributeRef dynamic[] = {AttributeRef::owned("http.request.method", "GET"),
                                    AttributeRef::int64("server.port", 8080)};

    SpanStartRecord remote;
    remote.key = "request-1";
    remote.name = "tarvex.request";
    remote.parent = SpanParentKind::Remote;
    remote.remote = {"4bf92f3577b34da6a3ce929d0e0e4736", "1111111111111111", &baggage, false};
    remote.trace_context = &context;
    remote.attributes = attributes;
    remote.dynamic_attributes = dynamic;
    remote.control_plane = &metadata;
    remote.time_unix_nano = 100;
    SpanStartRecord local;
    local.key = "pipeline-1";
    local.name = "tarvex.pipeline.execute";
    local.parent = SpanParentKind::Local;
    local.local_parent = "request-1";
    local.time_unix_nano = 200;
    SpanStartRecord root;  // no parent, no context, unknown remote flag
    root.key = "k";
    root.name = "n";
    SpanStartRecord unknown = remote;
    unknown.remote.sampled.reset();
    unknown.remote.baggage = nullptr;
    unknown.trace_context = nullptr;
    SpanStepRecord step;
    step.parent_key = "pipeline-1";
    step.label = "http";
    step.stage = "files";
    step.inverse = true;
    step.status = "refused";
    step.end_attributes = attributes;
    step.control_plane = &other;
    step.start_unix_nano = 300;
    step.end_unix_nano = 400;
    SpanStepRecord named;
    named.parent_key = "pipeline-1";
    named.name = "tarvex.pipeline.file_resolve";
    named.start_attributes = std::span<const AttributeRef>(attributes, 2);
    named.control_plane = &other;
    SpanEndRecord end;
    end.key = "request-1";
    end.name = "tarvex.request";
    end.status = "";
    end.attributes = std::span<const AttributeRef>(attributes + 3, 1);
    end.control_plane = &metadata;
    end.time_unix_nano = 500;
    SpanEndRecord plain;
    plain.key = "k";

    SpanRecordBlock block;
    std::vector<std::string> expected;
    auto add = [&](const auto& record) {
        ASSERT_TRUE(block.append(record));
        expected.push_back(describe(to_event(record)));
    };
    add(remote);
    add(local);
    add(root);
    add(unknown);
    add(step);
    add(named);
    add(end);
    add(plain);
    EXPECT_EQ(block.records(), expected.size());

    SpanRecordReader reader;
    Describer seen;
    reader.read(block, seen);
    EXPECT_EQ(seen.seen, expected);
    // The metadata is the record's own object, not a copy.
    EXPECT_EQ(seen.metadata, (std::vector<const ControlPlaneMetadata*>{
                                 metadata.get(), nullptr, nullptr, metadata.get(), other.get(),
                                 other.get(), metadata.get(), nullptr}));
    // A reader reused for another block starts afresh.
    SpanRecordBlock second;
    ASSERT_TRUE(second.append(plain));
    Describer again;
    reader.read(second, again);
    EXPECT_EQ(again.seen, std::vector<std::string>{describe(to_event(plain))});
}

// A record that does not fit leaves the block as it was; a start with links, or a text longer
// than records hold, never fits, so that the caller hands it over as an event.
// Texts of every length up to a few words, in every place a step's texts go, read back
// byte for byte.
TEST(SpanRecordBlock, StepTextsOfEveryLengthReadBackWhole) {
    SpanRecordBlock block;
    std::vector<std::string> texts;
    for (std::size_t n = 0; n <= 40; ++n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i)
            text.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
        texts.push_back(std::move(text));
    }
    std::vector<std::string> expected;
    for (std::size_t n = 0; n < texts.size(); ++n) {
        const std::string& t = texts[n];
        const std::string& other = texts[texts.size() - 1 - n];
        const AttributeRef start[] = {AttributeRef::owned(t, other)};
        const AttributeRef end[] = {AttributeRef::fixed(other, t), AttributeRef::int64(t, 7)};
        SpanStepRecord step;
        step.parent_key = t;
        step.label = other;
        step.stage = t;
        step.inverse = n % 2 == 1;
        step.name = other;
        step.start_attributes = start;
        if (n % 3 != 0)
            step.status = other;
        step.end_attributes = end;
        step.start_unix_nano = n;
        step.end_unix_nano = 1000 + n;
        ASSERT_TRUE(block.append(step)) << n;
        expected.push_back(describe(to_event(step)));
    }
    Describer seen;
    SpanRecordReader reader;
    reader.read(block, seen);
    EXPECT_EQ(seen.seen, expected);
}

TEST(SpanRecordBlock, RefusesWhatDoesNotFitWithoutWritingPartOfIt) {
    SpanRecordBlock block;
    const std::string stage(1000, 's');
    SpanStepRecord step;
    step.parent_key = "p";
    step.stage = stage;
    std::size_t appended = 0;
    while (block.append(step))
        ++appended;
    EXPECT_EQ(appended, block.records());
    EXPECT_GT(appended, SpanRecordBlock::kCapacity / 1100);
    EXPECT_LE(block.bytes_used(), SpanRecordBlock::kCapacity);
    const std::size_t used = block.bytes_used();
    SpanEndRecord small;
    small.key = "k";
    for (int i = 0; i < 40 && block.append(small); ++i) {
    }
    Describer seen;
    SpanRecordReader reader;
    reader.read(block, seen);
    ASSERT_EQ(seen.seen.size(), block.records());
    EXPECT_EQ(seen.seen.back(), describe(to_event(small)));
    EXPECT_GE(block.bytes_used(), used);

    SpanRecordBlock empty;
    std::vector<SpanLink> links{{"4bf92f3577b34da6a3ce929d0e0e4736", "2222222222222222", {}, true}};
    SpanStartRecord linked;
    linked.key = "l";
    linked.links = &links;
    const std::string huge(70000, 'x');
    SpanEndRecord too_long;
    too_long.key = huge;
    const std::string big(SpanRecordBlock::kCapacity, 'b');
    SpanStepRecord too_big;
    too_big.stage = big;
    EXPECT_FALSE(empty.append(linked));
    EXPECT_FALSE(empty.append(too_long));
    EXPECT_FALSE(empty.append(too_big));
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.bytes_used(), 0u);
}

// A span start whose dynamic attributes hold runs writes, byte for byte, the block the same
// attributes given one by one write, and its event form (which the sampler reads) holds them in
// their places. A run where no run may go is refused with nothing written, and a run that
// cannot be made leaves its text as it was.
TEST(SpanRecordBlock, AttributeRunsWriteTheirAttributes) {
    const std::string owned = "a text of more than sixteen bytes";
    const AttributeRef every[] = {
        AttributeRef::fixed("fixed", "value"), AttributeRef::owned("owned", owned),
        AttributeRef::flag("flag", true),      AttributeRef::int64("int", -7),
        AttributeRef::float64("double", 1.5),  AttributeRef::owned("empty", ""),
    };
    constexpr std::size_t kEvery = std::size(every);
    struct Segment {
        std::size_t from;
        std::size_t to;
        bool run;
    };
    const std::vector<std::vector<Segment>> cases = {
        {{0, kEvery, false}},
        {{0, kEvery, true}},
        {{0, 1, false}, {1, 4, true}, {4, kEvery, false}},
        {{0, 2, true}, {2, 2, true}, {2, 3, false}, {3, kEvery, true}},
        {{0, 1, true}, {1, 2, true}, {2, 3, true}, {3, 4, true}, {4, 5, true}, {5, 6, true}},
    };
    std::optional<TraceContext> context =
        context_of("4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", 1);
    const AttributeRef url[] = {AttributeRef::owned("url.full", "/a?b")};
    auto record_with = [&](std::span<const AttributeRef> dynamic) {
        SpanStartRecord r;
        r.key = "request:1";
        r.name = "tarvex.request";
        r.trace_context = &context;
        r.attributes = url;
        r.dynamic_attributes = dynamic;
        r.time_unix_nano = 7;
        return r;
    };
    const SpanStartRecord plain = record_with(every);
    SpanRecordBlock expected;
    ASSERT_TRUE(expected.append(plain));
    const std::string plain_event = describe(to_event(plain));
    for (std::size_t c = 0; c < cases.size(); ++c) {
        std::vector<std::string> runs(cases[c].size());
        std::vector<AttributeRef> dynamic;
        for (std::size_t i = 0; i < cases[c].size(); ++i) {
            const Segment& s = cases[c][i];
            const std::span<const AttributeRef> part(every + s.from, s.to - s.from);
            if (!s.run) {
                dynamic.insert(dynamic.end(), part.begin(), part.end());
                continue;
            }
            ASSERT_TRUE(append_attribute_run(part, runs[i])) << c;
            dynamic.push_back(AttributeRef::run(runs[i], static_cast<std::uint16_t>(part.size())));
        }
        const SpanStartRecord r = record_with(dynamic);
        SpanRecordBlock block;
        ASSERT_TRUE(block.append(r)) << c;
        ASSERT_EQ(block.bytes_used(), expected.bytes_used()) << c;
        EXPECT_EQ(std::memcmp(block.data(), expected.data(), block.bytes_used()), 0) << c;
        EXPECT_EQ(describe(to_event(r)), plain_event) << c;
        Describer seen;
        SpanRecordReader reader;
        reader.read(block, seen);
        EXPECT_EQ(seen.seen, std::vector<std::string>{plain_event}) << c;
    }

    // The sampler reads the attributes of a run as those of the list.
    TraceSampler sampler;
    sampler.mode = TraceSamplingMode::AttributeBased;
    sampler.rules.push_back({SamplingMatchType::Exact, "owned", owned});
    sampler.default_action = SamplingAction::Drop;
    std::string run;
    ASSERT_TRUE(append_attribute_run(std::span<const AttributeRef>(every, 3), run));
    const AttributeRef with_run[] = {AttributeRef::run(run, 3)};
    EXPECT_TRUE(should_sample(sampler, to_event(record_with(with_run))));
    EXPECT_FALSE(should_sample(sampler, to_event(record_with(url))));

    // Only a start's dynamic attributes take runs.
    SpanStartRecord start = record_with({});
    start.attributes = with_run;
    SpanEndRecord end;
    end.key = "request:1";
    end.attributes = with_run;
    SpanStepRecord step;
    step.parent_key = "pipeline:2";
    step.end_attributes = with_run;
    SpanStepRecord named = step;
    named.end_attributes = {};
    named.name = "tarvex.pipeline.file_resolve";
    named.start_attributes = with_run;
    SpanRecordBlock refused;
    EXPECT_FALSE(refused.append(start));
    EXPECT_FALSE(refused.append(end));
    EXPECT_FALSE(refused.append(step));
    EXPECT_FALSE(refused.append(named));
    EXPECT_TRUE(refused.empty());
    EXPECT_EQ(refused.bytes_used(), 0u);

    // No run within a run, no text longer than records take.
    const std::string huge(70000, 'x');
    const AttributeRef nested[] = {AttributeRef::owned("a", "b"), with_run[0]};
    const AttributeRef too_long[] = {AttributeRef::owned("a", "b"), AttributeRef::owned("t", huge)};
    std::string kept = "kept";
    EXPECT_FALSE(append_attribute_run(nested, kept));
    EXPECT_FALSE(append_attribute_run(too_long, kept));
    EXPECT_EQ(kept, "kept");
}

// A step written from its pipeline's shared parts and its own reads back as the SpanStepRecord
// of the same fields does: byte for byte the same block when the group has no id, the same
// events when its parts go once per block, with steps of other groups and steps with their own
// parts between; one that does not fit (or whose text is too long) leaves the block, its
// metadata included, as it was.
TEST(SpanRecordBlock, StepFromGroupAndPartsIsTheStepRecord) {
    auto eu = std::make_shared<const ControlPlaneMetadata>(ControlPlaneMetadata{{"z", "eu"}});
    auto us = std::make_shared<const ControlPlaneMetadata>(ControlPlaneMetadata{{"z", "us"}});
    const SharedControlPlaneMetadata none;
    const std::string owned = "a text of more than sixteen bytes";
    const AttributeRef every[] = {AttributeRef::fixed("fixed", "value"),
                                  AttributeRef::owned("owned", owned),
                                  AttributeRef::flag("f", false), AttributeRef::int64("int", -7),
                                  AttributeRef::float64("d", 1.5)};
    const std::string_view failed = "stage failed: refused";
    const std::string_view empty_status;
    struct Case {
        int group;  // the group's id when ids are given; -1: a step with its own parts
        std::string_view parent;
        std::string_view label;
        const SharedControlPlaneMetadata* metadata;
        std::string_view stage;
        bool inverse;
        const std::string_view* status;
        std::span<const AttributeRef> attributes;
    };
    const Case cases[] = {
        {1, "pipeline-1", "http", &eu, "headers", false, nullptr, {}},
        {1, "pipeline-1", "http", &eu, "headers", true, &failed, std::span(every, 1)},
        {2, "pipeline-1", "file", &eu, "static_file", false, nullptr, every},
        {-1, "pipeline-9", "http", &us, "other", false, nullptr, {}},
        {2, "pipeline-1", "file", &eu, "static_file", true, nullptr, {}},
        {1, "pipeline-1", "http", &eu, "compress", true, nullptr, std::span(every + 3, 2)},
        {3, "", "file", &none, "s", true, &empty_status, std::span(every + 3, 2)},
        {4, "pipeline-22222222222222222", "http", nullptr, "x", false, &failed, every},
        {5, "pipeline-2", "http", &us, "a_stage_name_longer_than_two_words", false, nullptr, {}},
        {6, "pipeline-2", "http", &eu, "b", true, nullptr, std::span(every + 1, 1)},
        {6, "pipeline-2", "http", &eu, "c", false, nullptr, {}},
        {1, "pipeline-1", "http", &eu, "last", false, nullptr, {}},
    };
    for (const bool with_ids : {false, true}) {
        SCOPED_TRACE(with_ids ? "with ids" : "without ids");
        SpanRecordBlock by_parts;
        SpanRecordBlock by_record;
        std::uint64_t at = 100;
        for (const Case& c : cases) {
            SpanStepParts step;
            step.stage = c.stage;
            step.inverse = c.inverse;
            step.status = c.status;
            step.end_attributes = c.attributes;
            step.start_unix_nano = at;
            step.end_unix_nano = at + 5;
            SpanStepRecord record;
            record.parent_key = c.parent;
            record.label = c.label;
            record.stage = c.stage;
            record.inverse = c.inverse;
            if (c.status != nullptr)
                record.status = *c.status;
            record.end_attributes = c.attributes;
            record.control_plane = c.metadata;
            record.start_unix_nano = at;
            record.end_unix_nano = at + 5;
            at += 10;
            const std::uint64_t id = with_ids && c.group > 0 ? c.group : 0;
            ASSERT_TRUE(c.group < 0
                            ? by_parts.append(record)
                            : by_parts.append(SpanStepGroup{c.parent, c.label, c.metadata, id},
                                              step))
                << c.stage;
            ASSERT_TRUE(by_record.append(record)) << c.stage;
        }
        ASSERT_EQ(by_parts.records(), by_record.records());
        if (!with_ids) {
            ASSERT_EQ(by_parts.bytes_used(), by_record.bytes_used());
            EXPECT_EQ(std::memcmp(by_parts.data(), by_record.data(), by_parts.bytes_used()), 0);
        } else {
            // Each group's parts once for each run of its steps, not for every step.
            EXPECT_LT(by_parts.bytes_used(), by_record.bytes_used());
        }
        SpanRecordReader reader;
        Describer parts_seen;
        Describer record_seen;
        reader.read(by_parts, parts_seen);
        reader.read(by_record, record_seen);
        EXPECT_EQ(parts_seen.seen, record_seen.seen);
        EXPECT_EQ(parts_seen.metadata, record_seen.metadata);
    }

    // A block emptied for reuse holds the group's parts again before its next step.
    SpanRecordBlock reused;
    SpanStepParts first;
    first.stage = "headers";
    const SpanStepGroup group{"pipeline-3", "http", &us, 7};
    ASSERT_TRUE(reused.append(group, first));
    reused.clear();
    ASSERT_TRUE(reused.append(group, first));
    Describer after_clear;
    SpanRecordReader fresh_reader;
    fresh_reader.read(reused, after_clear);
    SpanStepRecord expected;
    expected.parent_key = "pipeline-3";
    expected.label = "http";
    expected.stage = "headers";
    expected.control_plane = &us;
    EXPECT_EQ(after_clear.seen, std::vector<std::string>{describe(to_event(expected))});
    EXPECT_EQ(after_clear.metadata, std::vector<const ControlPlaneMetadata*>{us.get()});

    // Refused: a stage too large for what is left, then a text longer than records hold. The
    // metadata of a refused step is not kept: the next step with other metadata reads its own.
    SpanRecordReader reader;
    SpanRecordBlock block;
    const std::string big(SpanRecordBlock::kCapacity, 'b');
    const std::string huge(70000, 'h');
    const AttributeRef long_value[] = {AttributeRef::owned("v", huge)};
    SpanStepParts too_big;
    too_big.stage = big;
    SpanStepParts too_long;
    too_long.stage = "s";
    too_long.end_attributes = long_value;
    SpanStepParts fits;
    fits.stage = "s";
    for (const std::uint64_t id : {0, 9}) {
        EXPECT_FALSE(block.append(SpanStepGroup{"p", "http", &us, id}, too_big));
        EXPECT_FALSE(block.append(SpanStepGroup{"p", "http", &us, id}, too_long));
        EXPECT_FALSE(block.append(SpanStepGroup{std::string_view(huge), "http", &us, id}, fits));
    }
    EXPECT_TRUE(block.empty());
    EXPECT_EQ(block.bytes_used(), 0u);
    // The refused group 9 was not written: its next step brings the group's parts.
    ASSERT_TRUE(block.append(SpanStepGroup{"p", "http", &eu, 9}, fits));
    Describer seen;
    reader.read(block, seen);
    EXPECT_EQ(seen.metadata, std::vector<const ControlPlaneMetadata*>{eu.get()});
    EXPECT_EQ(block.control_plane(0).get(), eu.get());
    SpanStepRecord fitting;
    fitting.parent_key = "p";
    fitting.label = "http";
    fitting.stage = "s";
    fitting.control_plane = &eu;
    EXPECT_EQ(seen.seen, std::vector<std::string>{describe(to_event(fitting))});
}

// A pass's steps written together are, byte for byte, the same steps written one by one: with
// the group's parts once before them or not (another group came between, or none was written),
// with statuses and attributes of every kind, and for steps that hold their group's parts.
TEST(SpanRecordBlock, StepsTogetherAreTheStepsOneByOne) {
    auto eu = std::make_shared<const ControlPlaneMetadata>(ControlPlaneMetadata{{"z", "eu"}});
    const std::string owned = "a text of more than sixteen bytes";
    const AttributeRef every[] = {AttributeRef::fixed("fixed", "value"),
                                  AttributeRef::owned("owned", owned),
                                  AttributeRef::flag("f", true), AttributeRef::int64("int", -7),
                                  AttributeRef::float64("d", 2.25)};
    const std::string_view failed = "pipeline error: refused";
    auto step = [](std::string_view stage, bool inverse, const std::string_view* status,
                   std::span<const AttributeRef> attributes, std::uint64_t at) {
        SpanStepParts s;
        s.stage = stage;
        s.inverse = inverse;
        s.status = status;
        s.end_attributes = attributes;
        s.start_unix_nano = at;
        s.end_unix_nano = at + 3;
        return s;
    };
    const SpanStepParts pass[] = {
        step("acme", false, nullptr, {}, 10),
        step("redirect", false, nullptr, {}, 13),
        step("static_file", false, nullptr, every, 16),
        step("a_stage_name_longer_than_two_words", true, &failed, std::span(every + 1, 2), 19),
        step("x", true, nullptr, {}, 22),
    };
    struct Group {
        std::string_view parent;
        std::string_view label;
        const SharedControlPlaneMetadata* metadata;
        std::uint64_t id;
    };
    const Group groups[] = {{"pipeline:1", "http", &eu, 1},
                            {"pipeline:1", "file", &eu, 2},
                            {"pipeline:2", "http", nullptr, 0}};
    // Runs of steps: the group, then where its steps begin and end in `pass`.
    struct Run {
        std::size_t group;
        std::size_t from;
        std::size_t to;
    };
    const Run runs[] = {{0, 0, 2}, {1, 0, 1}, {1, 1, 5}, {0, 2, 3},
                        {2, 0, 5}, {0, 3, 5}, {0, 0, 0}, {2, 4, 5}};
    SpanRecordBlock together;
    SpanRecordBlock one_by_one;
    for (const Run& run : runs) {
        const Group& g = groups[run.group];
        const SpanStepGroup group{g.parent, g.label, g.metadata, g.id};
        const std::span<const SpanStepParts> steps(pass + run.from, run.to - run.from);
        ASSERT_TRUE(together.append(group, steps)) << run.group << " " << run.from;
        for (const SpanStepParts& s : steps)
            ASSERT_TRUE(one_by_one.append(group, s)) << run.group << " " << s.stage;
    }
    ASSERT_EQ(together.records(), one_by_one.records());
    ASSERT_EQ(together.bytes_used(), one_by_one.bytes_used());
    EXPECT_EQ(std::memcmp(together.data(), one_by_one.data(), together.bytes_used()), 0);
    SpanRecordReader reader;
    Describer seen;
    reader.read(together, seen);
    EXPECT_EQ(seen.seen.size(), together.records());

    // All or none: steps that do not fit together leave the block as it was, so that the caller
    // can write them whole into the next block; a step too long for its sizes is refused too.
    SpanRecordBlock nearly_full;
    const std::string filler(SpanRecordBlock::kCapacity - 200, 'f');
    SpanStepParts large;
    large.stage = filler;
    ASSERT_TRUE(nearly_full.append(SpanStepGroup{"p", "http", &eu, 5}, large));
    const std::size_t used = nearly_full.bytes_used();
    const SpanStepParts small[] = {step("a", false, nullptr, {}, 1),
                                   step("b", false, nullptr, {}, 2)};
    const std::string huge(70000, 'h');
    const AttributeRef too_long[] = {AttributeRef::owned("v", huge)};
    const SpanStepParts with_too_long[] = {small[0], step("c", false, nullptr, too_long, 3)};
    std::vector<SpanStepParts> many(20, small[0]);
    for (const std::uint64_t id : {5, 6, 0}) {
        const SpanStepGroup group{"p", "http", &eu, id};
        EXPECT_FALSE(nearly_full.append(group, std::span<const SpanStepParts>(many))) << id;
        EXPECT_FALSE(nearly_full.append(group, std::span<const SpanStepParts>(with_too_long)));
        EXPECT_EQ(nearly_full.bytes_used(), used) << id;
        EXPECT_EQ(nearly_full.records(), 1u) << id;
    }
    // The refused group 6 was not written: its steps bring the group's parts and metadata.
    auto us = std::make_shared<const ControlPlaneMetadata>(ControlPlaneMetadata{{"z", "us"}});
    ASSERT_TRUE(nearly_full.append(SpanStepGroup{"q", "file", &us, 6},
                                   std::span<const SpanStepParts>(small)));
    Describer after;
    reader.read(nearly_full, after);
    ASSERT_EQ(after.seen.size(), 3u);
    EXPECT_EQ(after.seen[1].rfind("step q file a ", 0), 0u) << after.seen[1];
    EXPECT_EQ(after.seen[2].rfind("step q file b ", 0), 0u) << after.seen[2];
    EXPECT_EQ(after.metadata,
              (std::vector<const ControlPlaneMetadata*>{eu.get(), us.get(), us.get()}));
}

// A plain step is, byte for byte, the step that append writes from its parts: for stages of
// every length a copy takes apart, both directions, and with its group's parts before it when
// they are not the last in the block (a new or emptied block, another group between). It is
// refused, with nothing written, for a group without id (whose steps hold its parts each) and
// when it does not fit, by as little as a byte, its group's parts counted.
TEST(SpanRecordBlock, PlainStepIsTheStepFromItsParts) {
    auto eu = std::make_shared<const ControlPlaneMetadata>(ControlPlaneMetadata{{"z", "eu"}});
    auto us = std::make_shared<const ControlPlaneMetadata>(ControlPlaneMetadata{{"z", "us"}});
    const SpanStepGroup groups[] = {{"pipeline:1", "http", &eu, 3},
                                    {"pipeline:2", "file", nullptr, 4},
                                    {"pipeline:33333333333333333333333", "http", &us, 5}};
    auto parts = [](std::string_view stage, bool inverse, std::uint64_t at) {
        SpanStepParts s;
        s.stage = stage;
        s.inverse = inverse;
        s.start_unix_nano = at;
        s.end_unix_nano = at + 7;
        return s;
    };
    std::vector<std::string> stages;
    for (std::size_t n = 0; n <= 40; ++n) {
        std::string stage;
        for (std::size_t i = 0; i < n; ++i)
            stage.push_back(static_cast<char>('a' + (i * 5 + n) % 26));
        stages.push_back(std::move(stage));
    }
    SpanRecordBlock direct;
    SpanRecordBlock by_parts;
    std::vector<std::string> expected;
    std::vector<const ControlPlaneMetadata*> metadata;
    std::uint64_t at = 10;
    for (int pass = 0; pass < 2; ++pass) {
        // The second pass into the emptied blocks.
        direct.clear();
        by_parts.clear();
        expected.clear();
        metadata.clear();
        for (std::size_t n = 0; n < stages.size(); ++n) {
            // Runs of one to four steps of a group, then another group's.
            const SpanStepGroup& group = groups[(n * n / 4 + pass) % std::size(groups)];
            const bool inverse = (n + pass) % 2 == 1;
            const SpanStepParts step = parts(stages[n], inverse, at);
            ASSERT_TRUE(direct.append_plain_step(group, stages[n], inverse, at, at + 7)) << n;
            ASSERT_TRUE(by_parts.append(group, step)) << n;
            expected.push_back(describe(to_event(step_record(group, step))));
            metadata.push_back(group.control_plane != nullptr ? group.control_plane->get()
                                                              : nullptr);
            at += 10;
        }
        ASSERT_EQ(direct.records(), by_parts.records());
        ASSERT_EQ(direct.bytes_used(), by_parts.bytes_used());
        EXPECT_EQ(std::memcmp(direct.data(), by_parts.data(), direct.bytes_used()), 0) << pass;
        SpanRecordReader reader;
        Describer seen;
        reader.read(direct, seen);
        EXPECT_EQ(seen.seen, expected);
        EXPECT_EQ(seen.metadata, metadata);
    }

    // The longest stage that fits in what is left, with or without the group's parts before it.
    auto longest = [](const SpanRecordBlock& block, const SpanStepGroup* first_of) {
        std::size_t room = SpanRecordBlock::kCapacity - block.bytes_used() -
                           sizeof(span_layout::GroupStepHead);
        if (first_of != nullptr)
            room -= sizeof(span_layout::GroupHead) + first_of->parent_key.size() +
                    first_of->label.size();
        return std::string(room, 'l');
    };
    auto refused = [](SpanRecordBlock& block, const SpanStepGroup& group, std::string_view stage,
                      const char* why) {
        const std::size_t used = block.bytes_used();
        const std::size_t records = block.records();
        EXPECT_FALSE(block.append_plain_step(group, stage, false, 1, 2)) << why;
        EXPECT_EQ(block.bytes_used(), used) << why;
        EXPECT_EQ(block.records(), records) << why;
    };
    const SpanStepGroup no_id{"pipeline:1", "http", &eu, 0};
    for (const bool same_group : {true, false}) {
        SCOPED_TRACE(same_group ? "the group's steps last" : "another group's steps last");
        SpanRecordBlock block;
        refused(block, no_id, "a", "no group id");
        ASSERT_TRUE(block.append_plain_step(groups[0], "a", false, 1, 2));
        refused(block, no_id, "a", "no group id, after a group");
        const SpanStepGroup& group = same_group ? groups[0] : groups[2];
        const std::string last = longest(block, same_group ? nullptr : &group);
        refused(block, group, last + "l", "a byte too long");
        ASSERT_TRUE(block.append_plain_step(group, last, true, 3, 4));
        EXPECT_EQ(block.bytes_used(), SpanRecordBlock::kCapacity);
        refused(block, group, "", "a full block");
        SpanRecordReader reader;
        Describer seen;
        reader.read(block, seen);
        // The refused steps kept no metadata of theirs.
        EXPECT_EQ(seen.seen, (std::vector<std::string>{
                                 describe(to_event(step_record(groups[0], {"a", false, nullptr,
                                                                           {}, 1, 2}))),
                                 describe(to_event(step_record(group, {last, true, nullptr, {}, 3,
                                                                       4})))}));
        EXPECT_EQ(seen.metadata, (std::vector<const ControlPlaneMetadata*>{
                                     eu.get(), group.control_plane->get()}));
    }
}

// The thread that takes a block gets it back for its next one, emptied; on another thread the
// last release frees it.
TEST(SpanRecordBlock, ComesBackToTheThreadThatTookIt) {
    std::unique_ptr<SpanRecordBlock> block = take_span_block();
    SpanEndRecord end;
    end.key = "k";
    ASSERT_TRUE(block->append(end));
    const SpanRecordBlock* address = block.get();
    std::shared_ptr<const SpanRecordBlock> shared = share_span_block(std::move(block));
    shared.reset();
    std::unique_ptr<SpanRecordBlock> again = take_span_block();
    EXPECT_EQ(again.get(), address);
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(again->bytes_used(), 0u);
    std::unique_ptr<SpanRecordBlock> fresh = take_span_block();
    EXPECT_NE(fresh.get(), address);
}

struct PrimaryThreadScope {
    explicit PrimaryThreadScope(boost::asio::io_context& io) {
        core::detail::set_current_primary_context(&io);
    }
    ~PrimaryThreadScope() { core::detail::set_current_primary_context(nullptr); }
};

// What one message of the queue holds, in order: records of a block, or events of a batch.
std::vector<std::string> drain(const std::shared_ptr<ObservabilityQueue>& queue) {
    std::vector<std::string> out;
    SpanRecordReader reader;
    while (auto message = queue->try_receive()) {
        if (message->spans) {
            Describer seen;
            reader.read(*message->spans, seen);
            for (auto& s : seen.seen)
                out.push_back("block: " + s.substr(0, s.find(' ', s.find(' ') + 1)));
        } else if (message->batch) {
            for (const auto& event : message->batch->events) {
                if (const auto* start = event.get<SpanStartEvent>())
                    out.push_back("event: start " + start->key);
                else if (const auto* end = event.get<SpanEndEvent>())
                    out.push_back("event: end " + end->key);
                else if (const auto* log = event.get<LogEvent>())
                    out.push_back("event: log " + log->message);
            }
        } else if (message->event) {
            if (const auto* start = message->event->get<SpanStartEvent>())
                out.push_back("single: start " + start->key);
        }
        core::server_counters().queue_length.fetch_sub(1, std::memory_order_relaxed);
    }
    return out;
}

// Records and span events of one thread reach the queue in the order they were emitted: each
// channel is queued before the other takes a span. Log records keep no order with spans. Off a
// primary thread, and for sinks that take no records, spans go as events.
TEST(QueueSink, KeepsRecordsInOrderWithSpanEvents) {
    auto queue = std::make_shared<ObservabilityQueue>(4096);
    auto block = std::make_shared<const ObservabilityBlockConfig>();
    QueueSink::Kinds kinds;
    kinds.batch_events = true;
    kinds.span_records = true;
    auto sink = std::make_shared<QueueSink>(queue, "records-test", block, nullptr, kinds);
    ObservabilityEmitter emitter({sink}, std::nullopt);
    auto start = [](std::string_view key) {
        SpanStartRecord r;
        r.key = key;
        r.name = "s";
        return r;
    };
    auto event = [](std::string key) {
        SpanStartEvent e;
        e.key = std::move(key);
        return e;
    };
    const auto length = core::server_counters().queue_length.load();

    EXPECT_TRUE(emit_span(emitter, start("off-primary")));
    EXPECT_EQ(drain(queue), std::vector<std::string>{"single: start off-primary"});
    boost::asio::io_context io;
    {
        PrimaryThreadScope primary(io);
        EXPECT_TRUE(emit_span(emitter, start("a")));
        EXPECT_TRUE(emit_span(emitter, start("b")));
        emit_event(emitter, event("c"));  // after a and b
        LogEvent log;
        log.message = "l";
        emit_event(emitter, std::move(log));
        EXPECT_TRUE(emit_span(emitter, start("d")));  // after c
        SpanEndRecord end;
        end.key = "a";
        EXPECT_TRUE(emit_span(emitter, end));
        EXPECT_EQ(queue->size(), 2u) << "a, b, then c and the log";
        io.run();  // the timer queues what is left
    }
    EXPECT_EQ(drain(queue),
              (std::vector<std::string>{"block: start a", "block: start b", "event: start c",
                                        "event: log l", "block: start d", "block: end a"}));
    EXPECT_EQ(core::server_counters().queue_length.load(), length);

    // A sink that does not take records gets the events.
    QueueSink::Kinds plain_kinds;
    plain_kinds.batch_events = true;
    auto plain = std::make_shared<QueueSink>(queue, "records-test", block, nullptr, plain_kinds);
    ObservabilityEmitter plain_emitter({plain}, std::nullopt);
    boost::asio::io_context io2;
    {
        PrimaryThreadScope primary(io2);
        EXPECT_TRUE(emit_span(plain_emitter, start("e")));
        io2.run();
    }
    EXPECT_EQ(drain(queue), std::vector<std::string>{"event: start e"});
}

// A step writer hands its thread's records to the same block, in the same order with the
// thread's other records and span events, as the emitter does; there is none off a primary
// thread, for several sinks or for a sink that drops spans.
TEST(QueueSink, StepWriterKeepsTheThreadsOrder) {
    auto queue = std::make_shared<ObservabilityQueue>(4096);
    auto block = std::make_shared<const ObservabilityBlockConfig>();
    QueueSink::Kinds kinds;
    kinds.batch_events = true;
    kinds.span_records = true;
    auto sink = std::make_shared<QueueSink>(queue, "writer-test", block, nullptr, kinds);
    ObservabilityEmitter emitter({sink}, std::nullopt);
    auto step = [](std::string_view parent) {
        SpanStepRecord r;
        r.parent_key = parent;
        r.label = "request";
        r.stage = "stage";
        return r;
    };
    QueueSink::Kinds no_traces = kinds;
    no_traces.traces = false;
    auto dropping = std::make_shared<QueueSink>(queue, "writer-test", block, nullptr, no_traces);
    ObservabilityEmitter dropping_emitter({dropping}, std::nullopt);
    ObservabilityEmitter two({sink, sink}, std::nullopt);
    const auto length = core::server_counters().queue_length.load();

    EXPECT_FALSE(span_step_writer(emitter)) << "off a primary thread";
    boost::asio::io_context io;
    {
        PrimaryThreadScope primary(io);
        EXPECT_FALSE(span_step_writer(two));
        EXPECT_FALSE(span_step_writer(dropping_emitter));
        const SpanStepWriter writer = span_step_writer(emitter);
        ASSERT_TRUE(writer);
        SpanStartRecord start;
        start.key = "a";
        start.name = "s";
        EXPECT_TRUE(emit_span(emitter, start));
        EXPECT_TRUE(writer.append(step("p1")));
        SpanStartEvent event;
        event.key = "c";
        emit_event(emitter, std::move(event));   // queues a and p1 first
        EXPECT_TRUE(writer.append(step("p2")));  // queues c first
        EXPECT_TRUE(append_span_record(emitter, step("p3")));
        io.run();
    }
    EXPECT_EQ(drain(queue),
              (std::vector<std::string>{"block: start a", "block: step p1", "event: start c",
                                        "block: step p2", "block: step p3"}));
    EXPECT_EQ(core::server_counters().queue_length.load(), length);
}

// Steps handed over together go into the thread's block as one, in order with the thread's
// other records: into the next block when the one being written has too little room left for
// them all, and, when together they are more than a block holds, as many as go one by one.
TEST(QueueSink, StepWriterHandsStepsOverTogether) {
    auto queue = std::make_shared<ObservabilityQueue>(4096);
    auto block = std::make_shared<const ObservabilityBlockConfig>();
    QueueSink::Kinds kinds;
    kinds.batch_events = true;
    kinds.span_records = true;
    auto sink = std::make_shared<QueueSink>(queue, "writer-test", block, nullptr, kinds);
    ObservabilityEmitter emitter({sink}, std::nullopt);
    const auto length = core::server_counters().queue_length.load();
    const std::string filler(SpanRecordBlock::kCapacity - 300, 'f');
    const std::string half(SpanRecordBlock::kCapacity / 2, 'h');
    auto parts = [](std::string_view stage) {
        SpanStepParts s;
        s.stage = stage;
        return s;
    };
    const SpanStepGroup group{"p", "http", nullptr, next_span_step_group_id()};
    // How many steps each block holds, in the order the blocks were queued.
    auto blocks = [&] {
        std::vector<std::size_t> out;
        while (auto message = queue->try_receive()) {
            if (message->spans)
                out.push_back(message->spans->records());
            core::server_counters().queue_length.fetch_sub(1, std::memory_order_relaxed);
        }
        return out;
    };
    boost::asio::io_context io;
    {
        PrimaryThreadScope primary(io);
        const SpanStepWriter writer = span_step_writer(emitter);
        ASSERT_TRUE(writer);
        EXPECT_EQ(writer.append(group, std::span<const SpanStepParts>()), 0u);
        const SpanStepParts first[] = {parts("a"), parts(filler)};
        EXPECT_EQ(writer.append(group, std::span<const SpanStepParts>(first)), 2u);
        std::vector<SpanStepParts> pass(20, parts("step"));
        EXPECT_EQ(writer.append(group, std::span<const SpanStepParts>(pass)), 20u);
        const SpanStepParts too_many[] = {parts(half), parts(half), parts(half)};
        EXPECT_EQ(writer.append(group, std::span<const SpanStepParts>(too_many)), 3u);
        io.run();
    }
    // a and the filler; the pass whole in the next block; then the halves, which do not fit
    // together in an empty block either, one block each.
    EXPECT_EQ(blocks(), (std::vector<std::size_t>{2, 20, 1, 1, 1}));
    EXPECT_EQ(core::server_counters().queue_length.load(), length);
}

// The sampler decides on a record as on its event: a rule on a run-time attribute name, and a
// remote parent that said "not sampled".
TEST(QueueSink, SamplesRecordsAsTheirEvents) {
    auto queue = std::make_shared<ObservabilityQueue>(4096);
    QueueSink::Kinds kinds;
    kinds.span_records = true;
    TraceSampler sampler;
    sampler.mode = TraceSamplingMode::AttributeBased;
    sampler.rules.push_back({SamplingMatchType::Exact, "url.path", std::string("/keep")});
    sampler.default_action = SamplingAction::Drop;
    ObservabilityEmitter emitter(
        {std::make_shared<QueueSink>(queue, "records-test", nullptr, nullptr, kinds)}, sampler);
    struct Case {
        std::string_view path;
        bool kept;
    };
    for (const Case& c : {Case{"/keep", true}, Case{"/drop", false}, Case{"/keep/no", false}}) {
        const AttributeRef path[] = {AttributeRef::owned("url.path", c.path)};
        SpanStartRecord r;
        r.key = "k";
        r.dynamic_attributes = path;
        SpanStartEvent e = to_event(r);
        EXPECT_EQ(should_sample(sampler, e), c.kept) << c.path;
        EXPECT_EQ(emit_span(emitter, r), c.kept) << c.path;
    }
    EXPECT_EQ(drain(queue).size(), 1u);
}

}  // namespace
}  // namespace tarvex::observability
