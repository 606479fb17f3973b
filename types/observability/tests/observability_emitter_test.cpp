/*
 * Tests how an emitter passes events to its sinks and how a queue sink turns them into messages. A
 * lone sink gets the event by move through emit, while several sinks get one shared event through
 * emit_shared; the recording sink keeps the two paths in separate lists so that a test can tell
 * which was taken. Sampling acts in the emitter, filtering by kind in the queue sink. The counters
 * belong to the whole process, so the tests compare them with earlier values.
 */
#include "types/observability/observability_emitter.hpp"

#include <gtest/gtest.h>

#include "core/server_counters.hpp"
#include "types/observability/control_characters.hpp"

namespace tarvex::observability {
namespace {

// Records what reaches it and how.
class RecordingSink : public ObservabilitySink {
  public:
    explicit RecordingSink(bool traces = true, bool logs = true) : traces_(traces), logs_(logs) {}
    void emit(ObservabilityEvent event) override {
        // Wrapped here so that both lists have the same element type and are read the same way.
        by_move.push_back(std::make_shared<const ObservabilityEvent>(std::move(event)));
    }
    void emit_shared(SharedObservabilityEvent event) override {
        shared.push_back(std::move(event));
    }
    bool wants_traces() const override { return traces_; }
    bool wants_logs() const override { return logs_; }

    std::vector<SharedObservabilityEvent> by_move, shared;

  private:
    bool traces_, logs_;
};

SpanStartEvent start(std::string key) {
    SpanStartEvent s;
    s.key = std::move(key);
    s.name = "tarvex.request";
    return s;
}
SpanEndEvent end(std::string key) {
    SpanEndEvent e;
    e.key = std::move(key);
    e.name = "tarvex.request";
    return e;
}

TEST(ObservabilityEmitter, SamplesSpanStartsOnly) {
    auto sink = std::make_shared<RecordingSink>();
    // With AlwaysOff the span start is lost, so the five events emitted below leave four records,
    // in the order they were sent.
    TraceSampler drop_all;
    drop_all.mode = TraceSamplingMode::AlwaysOff;
    ObservabilityEmitter emitter({sink}, drop_all);

    emit_event(emitter, start("a"));
    emit_event(emitter, end("a"));  // its start was dropped, it still goes on
    LogEvent log;
    log.message = "hello";
    emit_event(emitter, std::move(log));
    MetricEvent metric;
    metric.name = "tarvex.test";
    metric.value = 2.5;
    emit_event(emitter, metric);
    emit_event(emitter, AccessLogEvent{});

    ASSERT_EQ(sink->by_move.size(), 4u);
    EXPECT_EQ(sink->by_move[0]->kind(), ObservabilityEventKind::SpanEnd);
    EXPECT_EQ(sink->by_move[0]->get<SpanEndEvent>()->key, "a");
    EXPECT_EQ(sink->by_move[1]->get<LogEvent>()->message, "hello");
    EXPECT_EQ(sink->by_move[2]->kind(), ObservabilityEventKind::Metric);
    EXPECT_EQ(sink->by_move[3]->kind(), ObservabilityEventKind::AccessLog);
    EXPECT_TRUE(sink->shared.empty()) << "one sink gets the event by move";

    // Without a sampler the start gets through and becomes the fifth record in the same sink.
    ObservabilityEmitter unsampled({sink}, std::nullopt);
    emit_event(unsampled, start("b"));
    ASSERT_EQ(sink->by_move.size(), 5u);
    EXPECT_EQ(sink->by_move[4]->get<SpanStartEvent>()->key, "b");
}

TEST(ObservabilityEmitter, SeveralSinksShareOneEvent) {
    auto a = std::make_shared<RecordingSink>(false, true);
    auto b = std::make_shared<RecordingSink>(true, false);
    ObservabilityEmitter emitter({a, b}, std::nullopt);
    // Sink `a` wants logs and `b` wants traces; the emitter wants whatever at least one of its
    // sinks does.
    EXPECT_TRUE(emitter.wants_traces());
    EXPECT_TRUE(emitter.wants_logs());

    // What a sink says it wants does not filter: `a` wants no traces and still receives this span
    // start.
    emit_event(emitter, start("s"));
    ASSERT_EQ(a->shared.size(), 1u);
    ASSERT_EQ(b->shared.size(), 1u);
    EXPECT_EQ(a->shared[0], b->shared[0]);
    // Two owners are the two sinks' lists; a third would be a reference left behind in the
    // emitter.
    EXPECT_EQ(a->shared[0].use_count(), 2) << "the emitter keeps no reference";
    EXPECT_TRUE(a->by_move.empty());
}

TEST(ObservabilityEmitter, NoSinksDiscardsAndCountsNothing) {
    auto& counters = core::server_counters();
    auto dropped = counters.events_dropped.load();
    auto length = counters.queue_length.load();
    ObservabilityEmitter empty;
    EXPECT_FALSE(empty.wants_traces());
    EXPECT_FALSE(empty.wants_logs());
    emit_event(empty, start("x"));
    emit_event(empty, LogEvent{});
    // A shared emitter that holds nothing is accepted too, and the event is discarded.
    emit_event(SharedObservabilityEmitter{}, LogEvent{});
    EXPECT_EQ(counters.events_dropped.load(), dropped);
    EXPECT_EQ(counters.queue_length.load(), length);
}

TEST(QueueSink, FiltersByKindAndTagsMessagesWithItsBlock) {
    auto queue = std::make_shared<ObservabilityQueue>(16);
    auto block_a = std::make_shared<const ObservabilityBlockConfig>();
    auto block_b = std::make_shared<const ObservabilityBlockConfig>();
    auto metadata =
        std::make_shared<const ControlPlaneMetadata>(ControlPlaneMetadata{{"env", "prod"}});
    // Like the console exporter: access logs and application logs only.
    auto console = std::make_shared<QueueSink>(queue, "console", block_a, metadata,
                                               QueueSink::Kinds{true, true, false, false});
    auto all = std::make_shared<QueueSink>(queue, "console", block_b, nullptr, QueueSink::Kinds{});
    ObservabilityEmitter emitter({console, all}, std::nullopt);
    EXPECT_TRUE(emitter.wants_traces());

    auto length = core::server_counters().queue_length.load();
    // The span start passes `all` alone and the log passes both sinks, which makes 1 + 2 = 3
    // messages. Sinks are served in the order given, so the log arrives from `console` before
    // `all`.
    emit_event(emitter, start("s"));
    emit_event(emitter, LogEvent{});
    EXPECT_EQ(core::server_counters().queue_length.load(), length + 3);

    auto m1 = queue->try_receive();
    auto m2 = queue->try_receive();
    auto m3 = queue->try_receive();
    ASSERT_TRUE(m1 && m2 && m3);
    EXPECT_FALSE(queue->try_receive());
    EXPECT_EQ(m1->event->kind(), ObservabilityEventKind::SpanStart);
    EXPECT_EQ(m1->block, block_b);
    EXPECT_EQ(m2->event->kind(), ObservabilityEventKind::Log);
    EXPECT_EQ(m2->block, block_a);
    EXPECT_EQ(m2->control_plane, metadata);
    EXPECT_EQ(m3->block, block_b);
    EXPECT_EQ(m3->control_plane, nullptr);
    // Both messages point to the same event; what differs is the block and the metadata each sink
    // adds.
    EXPECT_EQ(m2->event, m3->event);
    // Receiving does not lower the counter, so the test takes its three messages off, as a
    // consumer has to.
    core::server_counters().queue_length.fetch_sub(3);

    // A single sink wraps the moved event itself.
    ObservabilityEmitter single({console}, std::nullopt);
    emit_event(single, LogEvent{});
    emit_event(single, start("dropped by kind"));
    auto m = queue->try_receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->event->kind(), ObservabilityEventKind::Log);
    EXPECT_FALSE(queue->try_receive());
    core::server_counters().queue_length.fetch_sub(1);
}

TEST(ObservabilityEvent, FormatLogFields) {
    // Given as b, a and written as a, b: the output is ordered by key. The trailing space is there
    // only when there are fields, so the text can be put straight before a message.
    LogFieldMap fields{{"b", "2"}, {"a", "1"}};
    EXPECT_EQ(format_log_fields(&fields), "[a=1 b=2] ");
    LogFieldMap empty;
    EXPECT_EQ(format_log_fields(&empty), "");
    EXPECT_EQ(format_log_fields(nullptr), "");
}

TEST(ObservabilityEvent, FormatLogFieldsLeavesOutControlCharacters) {
    // Removal has to respect UTF-8. The pair c2 85 is one control character and goes as a whole,
    // while the last case keeps bytes 80 and 9c, which there are parts of a printable character; a
    // test of single bytes would damage it.
    const std::pair<std::string, std::string> cases[] = {
        {"/a\nforged", "[p=/aforged] "},
        {"/b\r\n1.2.3.4 - -", "[p=/b1.2.3.4 - -] "},
        {"\x1b[31mred\x7f", "[p=[31mred] "},
        {"next\xc2\x85line", "[p=nextline] "},
        {"caf\xc3\xa9 \xe2\x80\x9c", "[p=caf\xc3\xa9 \xe2\x80\x9c] "},
    };
    for (const auto& [value, expected] : cases) {
        LogFieldMap fields{{"p", value}};
        EXPECT_EQ(format_log_fields(&fields), expected) << value;
    }
}

TEST(ObservabilityEvent, RemoveControlCharactersFromAnOffset) {
    // The literal is split because a hex escape takes in all hex digits that follow: unsplit, the
    // `b` would become part of the escape.
    std::string line =
        "\nkept\n[a=\x01"
        "b\x1f]";
    // The first six characters, newline, `kept` and newline, lie before the offset and keep their
    // control characters; cleaning starts at the bracket.
    remove_control_characters(line, 6);
    EXPECT_EQ(line, "\nkept\n[a=b]");
}

}  // namespace
}  // namespace tarvex::observability
