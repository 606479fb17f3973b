/*
 * Follows telemetry from configuration to the consumer's side of the queue: a loader makes the
 * exporter's module, the configuration resolves to sinks, the sinks send events singly, in batches
 * or gathered per series, and a gate unpacks batches again. Most sink tests mark the thread as
 * primary, emit, run an io_context so that the batch timer fires, then drain the queue and
 * compare. The server counters are shared by the whole process, so tests compare them with a value
 * read earlier. Draining through a gate brings queue_length back down, while tests that call
 * try_receive() themselves subtract what they took.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/runtime.hpp"
#include "core/server_counters.hpp"
#include "types/observability/exporter.hpp"
#include "types/observability/released_messages.hpp"
#include "types/observability/tests/access_log_fixture.hpp"
#include "types/observability/tests/config_fixture.hpp"

namespace tarvex::observability {
namespace {

using namespace testing;

// A module whose start() does nothing but record that it started. That mark is what the loader
// test below relies on: until it is set, later loads offer the same module again.
class CountingModule final : public ProcessExporterModule {
  public:
    std::string_view name() const override { return "counting"; }
    // The std::any holds a CountingModule*, so a cast out of it has to name exactly that pointer
    // type; asking for the base class pointer fails.
    std::any as_any() override { return this; }
    Result<void> start(const core::ModuleStartContext&) override {
        mark_started();
        return {};
    }
};

// A loader for an exporter that takes access logs and logs, the first two flags of its kinds, but
// not metrics, the third. It counts the modules it makes, so that a test can tell a module offered
// again from a second one.
class TestLoader final : public ProcessExporterLoader {
  public:
    explicit TestLoader(std::string name)
        : ProcessExporterLoader(std::make_shared<const ExporterState>(
              std::move(name), QueueSink::Kinds{true, true, false, false})) {}
    // Mutable because make_module() is const and still has to count its calls.
    mutable int made = 0;

  protected:
    std::shared_ptr<core::ProviderValidator> make_validator() const override { return nullptr; }
    std::shared_ptr<ProcessExporterModule> make_module(std::shared_ptr<ObservabilityQueue>,
                                                       std::shared_ptr<core::CancellationToken>,
                                                       core::TypedRegistriesHandle) const override {
        ++made;
        return std::make_shared<CountingModule>();
    }
};

// Builds a configuration whose global block has one observability entry with a provider of the
// given name. The observability entry itself has no arguments; the provider sits in its child
// block.
std::shared_ptr<const core::ServerConfiguration> config_naming(std::string provider) {
    auto config = std::make_shared<core::ServerConfiguration>();
    // An empty name leaves global_config unset, which stands for a generation that does not use
    // the exporter.
    if (!provider.empty())
        config->global_config = std::make_shared<const core::ServerConfigurationBlock>(block(
            {{"observability", {entry({}, block({{"provider", {entry({str(provider)})}}}))}}}));
    return config;
}

// Plays five configuration generations against one loader: one without the provider, two that name
// it before the module has started, and two after the start. A module may be handed out more than
// once, but it is made once.
TEST(ProcessExporterLoader, MakesItsModuleOnceFromTheFirstGenerationNamingIt) {
    TestLoader loader("exporter-test-once");
    auto registries = std::make_shared<core::TypedRegistries>();
    core::ModuleList modules;
    ASSERT_TRUE(loader.load(registries, modules, config_naming("")));
    EXPECT_TRUE(modules.empty());
    // A generation that failed before starting its modules: the next one gets the module again.
    ASSERT_TRUE(loader.load(registries, modules, config_naming("exporter-test-once")));
    EXPECT_EQ(modules.size(), 1u);
    // Clearing the list drops its hold on the module, as a failed generation would. The next load
    // must still hand out the same object, so the loader has to keep its own reference.
    modules.clear();
    ASSERT_TRUE(loader.load(registries, modules, config_naming("exporter-test-once")));
    ASSERT_EQ(modules.size(), 1u);
    // Starting the module is the turning point: from here on a load that names the provider adds
    // nothing to the list, because the module already runs.
    ASSERT_TRUE(modules.front()->start(core::ModuleStartContext{}));
    modules.clear();
    ASSERT_TRUE(loader.load(registries, modules, config_naming("exporter-test-once")));
    ASSERT_TRUE(loader.load(registries, modules, config_naming("")));
    EXPECT_TRUE(modules.empty());
    // Two loads put a module on the list, yet make_module() ran once, so both times it was the
    // same object.
    EXPECT_EQ(loader.made, 1);
    EXPECT_TRUE(loader.module());
}

// Two entries naming the same provider become two sinks that feed the one queue kept in the
// loader's state. The test checks which events reach that queue, what the two messages share and
// in which order they come.
TEST(ExporterProvider, SinksQueueTheKindsTheExporterTakesOnOneQueue) {
    TestLoader loader("exporter-test-sinks");
    auto registries = loader.register_providers(std::make_shared<core::TypedRegistries>());
    auto config = std::make_shared<core::ServerConfiguration>();
    // Both entries stand under one observability directive and differ only in their tag, which
    // later tells whose block a message carries.
    auto both = block({{"observability",
                        {entry({}, block({{"provider", {entry({str("exporter-test-sinks")})}},
                                          {"tag", {entry({str("a")})}}})),
                         entry({}, block({{"provider", {entry({str("exporter-test-sinks")})}},
                                          {"tag", {entry({str("b")})}}}))}}});
    config->global_config = std::make_shared<const core::ServerConfigurationBlock>(both);
    auto emitter = resolve_observability_backends(*registries, *config);
    ASSERT_TRUE(emitter);
    ASSERT_EQ((*emitter)->sinks().size(), 2u);
    EXPECT_TRUE((*emitter)->wants_logs());
    EXPECT_FALSE((*emitter)->wants_traces());

    auto queue = loader.state()->queue();
    // The counter is shared by the whole process, so the test compares with its value before the
    // emit instead of with zero.
    auto dropped = core::server_counters().events_dropped.load();
    // A kind that the exporter does not take is passed over: it neither enters the queue nor
    // counts as dropped.
    emit_event(**emitter, MetricEvent{});
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_EQ(core::server_counters().events_dropped.load(), dropped);
    emit_event(**emitter, AccessLogEvent{sample_access_entry()});
    ASSERT_EQ(queue->size(), 2u);
    auto first = queue->try_receive();
    auto second = queue->try_receive();
    // The two messages point to the same event object, so an event for several sinks is not copied
    // per sink. What differs is the block, which tells the consumer the entry the message belongs
    // to.
    EXPECT_EQ(first->event, second->event);
    EXPECT_NE(first->block, second->block);
    // Messages follow the order of the entries in the configuration: the first one carries the
    // block with tag "a".
    EXPECT_EQ(*first->block->block.find("tag")->front().args[0].as_string(), "a");
    // The test took both messages with try_receive() itself, so it takes them off the process-wide
    // length as well; otherwise the two would stay counted for later tests.
    core::server_counters().queue_length.fetch_sub(2);
}

// Makes a point without attributes under one fixed name, so two points of the same instrument
// belong to the same series. The value is stored as an unsigned integer; a test that needs a
// signed or floating value overwrites it afterwards.
MetricEvent point(InstrumentKind kind, std::uint64_t value) {
    MetricEvent metric;
    metric.name = "batch.test";
    metric.instrument = std::move(kind);
    metric.value = value;
    return metric;
}

// Hands each message a gate gives out of the queue to `take`, until the gate would wait.
template <typename Take>
void drain_gate(const std::shared_ptr<ObservabilityQueue>& queue, Take take) {
    boost::asio::io_context io;
    auto generation = core::CancellationToken::create();
    // The coroutine captures the queue, the token and `take` by reference. That works because
    // io.run() below drives it while this frame is still alive.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            GenerationConsumerGate gate(queue, generation);
            // Asking ready() before next() makes the loop end on an empty queue. Awaiting next()
            // there would wait for a message that nobody in the test sends, and the drain would
            // not finish.
            while (gate.ready()) {
                auto message = co_await gate.next();
                if (!message)
                    co_return;
                take(*message);
            }
        },
        boost::asio::detached);
    io.run();
}

// The values of the metric points a gate hands out, until the queue has nothing more.
std::vector<std::uint64_t> drain_through_gate(const std::shared_ptr<ObservabilityQueue>& queue,
                                              const SharedObservabilityBlock& block) {
    std::vector<std::uint64_t> values;
    drain_gate(queue, [&](const ObservabilityMessage& message) {
        EXPECT_EQ(message.block, block);
        EXPECT_FALSE(message.batch);
        const auto* metric = message.event->get<MetricEvent>();
        // A message that is not a metric shows up as 0 in the result. The value has to be
        // unsigned, as point() makes it; std::get throws for another kind.
        values.push_back(metric ? std::get<std::uint64_t>(metric->value) : 0);
    });
    return values;
}

// Makes the current thread count as a primary thread running `io` for as long as the scope lives,
// which is what lets sinks batch and gather with that loop's timer. The destructor sets null and
// not the previous context, so an inner scope would end the outer one's effect too.
struct PrimaryThreadScope {
    explicit PrimaryThreadScope(boost::asio::io_context& io) {
        core::detail::set_current_primary_context(&io);
    }
    ~PrimaryThreadScope() { core::detail::set_current_primary_context(nullptr); }
};

// Counts queue messages after each step to show when points are held back and when they go. In the
// end five messages hold all the points, and the gate gives them out in queue order, which differs
// from the order of emission where the gauge overtook waiting points.
TEST(QueueSink, BatchesMetricPointsOfAPrimaryThreadAndTheGateHandsThemOutInOrder) {
    auto queue = std::make_shared<ObservabilityQueue>(4096);
    auto block = std::make_shared<const ObservabilityBlockConfig>();
    QueueSink::Kinds kinds{false, false, true, false};
    kinds.batch_metrics = true;
    auto sink = std::make_shared<QueueSink>(queue, "batch-test", block, nullptr, kinds);
    ObservabilityEmitter emitter({sink}, std::nullopt);
    const auto length = core::server_counters().queue_length.load();

    // Off a primary thread every point is a message of its own.
    emit_event(emitter, point(InstrumentKind::counter(), 1));
    EXPECT_EQ(queue->size(), 1u);

    boost::asio::io_context io;
    {
        PrimaryThreadScope primary(io);
        emit_event(emitter, point(InstrumentKind::counter(), 2));
        emit_event(emitter, point(InstrumentKind::histogram(), 3));
        // A gauge keeps its place among other threads' points: it is not held back.
        emit_event(emitter, point(InstrumentKind::gauge(), 4));
        emit_event(emitter, point(InstrumentKind::up_down_counter(), 5));
        // The two messages are point 1, sent off the primary thread, and gauge 4. Points 2, 3 and
        // 5 are held in the thread's batch, and the gauge did not push out 2 and 3 that came
        // before it.
        EXPECT_EQ(queue->size(), 2u) << "points wait for their batch";
        // run() returns when the timer has fired and no work is left, so no sleep is needed. It
        // adds one message holding 2, 3 and 5.
        io.run();  // the batch's timer
        EXPECT_EQ(queue->size(), 3u);
        // A context whose run() ended for lack of work stays stopped. Without restart() the next
        // run() would return at once and the last batch would still be waiting.
        io.restart();

        // A full batch goes at once; the rest waits for the next timer.
        for (std::uint64_t i = 0; i < kMaxBatchEvents + 1; ++i)
            emit_event(emitter, point(InstrumentKind::counter(), 100 + i));
        // One message more, although kMaxBatchEvents + 1 points were emitted: the first
        // kMaxBatchEvents filled a batch and left without the timer, and the single point after
        // them opened a new batch.
        EXPECT_EQ(queue->size(), 4u);
        io.run();
        EXPECT_EQ(queue->size(), 5u);
    }
    // The length counts messages and not points: point 1, the gauge, the batch of three, the full
    // batch and the batch of one make five.
    EXPECT_EQ(core::server_counters().queue_length.load(), length + 5);

    // Gauge 4 comes before 2 and 3, because it was queued while their batch was still open. The
    // points from 100 on keep their order across the full batch and the one after it.
    std::vector<std::uint64_t> expected{1, 4, 2, 3, 5};
    for (std::uint64_t i = 0; i < kMaxBatchEvents + 1; ++i)
        expected.push_back(100 + i);
    EXPECT_EQ(drain_through_gate(queue, block), expected);
    EXPECT_EQ(core::server_counters().queue_length.load(), length);
}

// Checks which arguments make two requests for a shared sink answer the same object, that emitters
// built on that sink share one batch, and that the sink ends with its last user.
TEST(QueueSink, ConnectionsOfOneBlockShareOneSinkAndEachThreadsBatch) {
    auto queue = std::make_shared<ObservabilityQueue>(4096);
    auto block = std::make_shared<const ObservabilityBlockConfig>();
    // Both blocks are default-made and so have equal contents. They must still give different
    // sinks, so blocks are told apart as objects and not by what they hold.
    auto other_block = std::make_shared<const ObservabilityBlockConfig>();
    auto metadata = std::make_shared<const ControlPlaneMetadata>();
    QueueSink::Kinds kinds{false, false, true, false};
    kinds.batch_metrics = true;
    QueueSink::Kinds other_kinds = kinds;
    other_kinds.log = true;
    auto first = QueueSink::shared(queue, "share-test", block, nullptr, kinds);
    EXPECT_EQ(QueueSink::shared(queue, "share-test", block, nullptr, kinds), first);
    // Each request differs from the first in one argument: block, metadata, kinds, name or queue.
    // The list keeps the five sinks alive while the loop compares them, so none can reuse the
    // address of another.
    for (auto different : {QueueSink::shared(queue, "share-test", other_block, nullptr, kinds),
                           QueueSink::shared(queue, "share-test", block, metadata, kinds),
                           QueueSink::shared(queue, "share-test", block, nullptr, other_kinds),
                           QueueSink::shared(queue, "other-test", block, nullptr, kinds),
                           QueueSink::shared(std::make_shared<ObservabilityQueue>(16), "share-test",
                                             block, nullptr, kinds)})
        EXPECT_NE(different, first);

    // Two connections' emitters on one thread: their points leave in one batch.
    ObservabilityEmitter one({QueueSink::shared(queue, "share-test", block, nullptr, kinds)},
                             std::nullopt);
    ObservabilityEmitter two({QueueSink::shared(queue, "share-test", block, nullptr, kinds)},
                             std::nullopt);
    boost::asio::io_context io;
    {
        PrimaryThreadScope primary(io);
        emit_event(one, point(InstrumentKind::counter(), 1));
        emit_event(two, point(InstrumentKind::counter(), 2));
        emit_event(one, point(InstrumentKind::counter(), 3));
        io.run();
    }
    // Three points from two emitters make one message, and they keep the order in which they were
    // emitted, not grouped by emitter.
    EXPECT_EQ(queue->size(), 1u);
    EXPECT_EQ(drain_through_gate(queue, block), (std::vector<std::uint64_t>{1, 2, 3}));

    // The sinks in use are remembered without being held: they go with their last emitter.
    std::weak_ptr<QueueSink> gone = first;
    first.reset();
    one = ObservabilityEmitter({}, std::nullopt);
    two = ObservabilityEmitter({}, std::nullopt);
    EXPECT_TRUE(gone.expired());
}

// Ends the loop without ever running it, so the timer does not fire. The two waiting points must
// reach the queue anyway, as one batch in order.
TEST(QueueSink, PointsStillGatheredWhenTheLoopEndsAreQueued) {
    auto queue = std::make_shared<ObservabilityQueue>(4096);
    auto block = std::make_shared<const ObservabilityBlockConfig>();
    QueueSink::Kinds kinds{false, false, true, false};
    kinds.batch_metrics = true;
    const auto length = core::server_counters().queue_length.load();
    {
        // Held by pointer so that the loop can be destroyed in the middle of the scope, at a point
        // the test chooses.
        auto io = std::make_unique<boost::asio::io_context>();
        PrimaryThreadScope primary(*io);
        ObservabilityEmitter emitter(
            {std::make_shared<QueueSink>(queue, "batch-test", block, nullptr, kinds)},
            std::nullopt);
        emit_event(emitter, point(InstrumentKind::counter(), 7));
        emit_event(emitter, point(InstrumentKind::counter(), 8));
        // The emitter goes first, then the loop with the timer that held the sink.
        emitter = ObservabilityEmitter();
        // Letting go of the emitter does not queue anything: the pending timer still holds the
        // sink and the open batch.
        EXPECT_EQ(queue->size(), 0u);
        // Destroying the context destroys the timer's pending handler without calling it. The
        // points have to be queued on that path too, or 7 and 8 would be lost at shutdown.
        io.reset();
    }
    EXPECT_EQ(queue->size(), 1u);
    EXPECT_EQ(drain_through_gate(queue, block), (std::vector<std::uint64_t>{7, 8}));
    EXPECT_EQ(core::server_counters().queue_length.load(), length);
}

// Emits exactly three full batches into a queue whose capacity is two batches' worth of points.
// Two are accepted; the third is refused as a whole, although the queue holds just two messages by
// then.
TEST(QueueSink, BatchesAreRefusedBeforeTheyCouldHoldMoreThanTheQueueCapacityInPoints) {
    // The refusal below is expected, so its warning goes to a writer that does nothing. The plus
    // sign turns the lambda into a plain function pointer.
    detail::set_drop_warning_writer(+[](std::string_view) {});
    // Room for one batch message.
    auto queue = std::make_shared<ObservabilityQueue>(2 * kMaxBatchEvents);
    auto block = std::make_shared<const ObservabilityBlockConfig>();
    QueueSink::Kinds kinds{false, false, true, false};
    kinds.batch_metrics = true;
    auto sink = std::make_shared<QueueSink>(queue, "batch-test", block, nullptr, kinds);
    ObservabilityEmitter emitter({sink}, std::nullopt);
    const auto dropped = core::server_counters().events_dropped.load();
    boost::asio::io_context io;
    PrimaryThreadScope primary(io);
    // The count is a multiple of the batch size, so each batch leaves because it is full. The loop
    // is not run in this test and no timer is needed.
    for (std::uint64_t i = 0; i < 3 * kMaxBatchEvents; ++i)
        emit_event(emitter, point(InstrumentKind::counter(), i));
    EXPECT_EQ(queue->size(), 2u);
    // Drops are counted in points: one refused message adds kMaxBatchEvents and not 1.
    EXPECT_EQ(core::server_counters().events_dropped.load(), dropped + kMaxBatchEvents);
    EXPECT_EQ(drain_through_gate(queue, block).size(), 2 * kMaxBatchEvents);
    // The writer is set for the whole process, so it is taken away again before other tests run.
    detail::set_drop_warning_writer(nullptr);
}

// What a gate hands out, one text per message: "batch:" and the values of its points, or
// "gathered:" and per entry its first point's value, its points and its total or observations.
std::vector<std::string> drain_messages(const std::shared_ptr<ObservabilityQueue>& queue) {
    std::vector<std::string> out;
    auto text = [](const MetricValue& v) {
        // std::to_string writes integers plainly and doubles with six decimals, so 0.25 reads
        // "0.250000" in the expected texts.
        return std::visit([](auto x) { return std::to_string(x); }, v);
    };
    drain_gate(queue, [&](const ObservabilityMessage& message) {
        if (message.aggregate) {
            std::string line = "gathered:";
            for (const auto& entry : message.aggregate->entries) {
                line += " " + text(entry.metric->value) + "x" + std::to_string(entry.points) + "=";
                // An entry shows either its total or its observations. With observations the total
                // is left out and the loop below lists them; without any, that loop adds nothing.
                if (entry.observations.empty())
                    line += text(entry.total);
                for (double o : entry.observations)
                    line += std::to_string(o) + ",";
            }
            out.push_back(line);
        } else if (const auto* metric = message.event->get<MetricEvent>()) {
            // The gate has split batches by now, so a batched point gets a line of its own, just
            // like a point that was queued alone.
            out.push_back("point: " + text(metric->value));
        } else if (const auto* log = message.event->get<LogEvent>()) {
            out.push_back("log: " + log->message);
        }
    });
    return out;
}

// A loop that ends with its thread's window open queues what the window holds, and the thread's
// next loop (made where the last one was) runs a window of its own: nothing is left waiting for
// the timer of a loop that is gone, and nothing of that loop is touched again.
TEST(QueueSink, ALoopEndingWithAWindowOpenQueuesItAndTheNextLoopRunsItsOwn) {
    struct Case {
        const char* what;
        bool aggregate;
        // When false, the emitter is let go while the window is open, and the case ends without a
        // second loop.
        bool keep_sink;  // beyond the first loop
        std::vector<std::string> expected;
    };
    // In "7x2=15" the series began with 7, has 2 points and adds up to 7 + 8. In "7x1=9" the 7 is
    // still there although the second window got only the point 9: the series keeps the event of
    // its first point from one window to the next, while points and total start again.
    const std::vector<Case> cases{
        {"gathered points", true, true, {"gathered: 7x2=15", "gathered: 7x1=9"}},
        {"batched points", false, true, {"point: 7", "point: 8", "point: 9"}},
        {"gathered points of a sink let go of first", true, false, {"gathered: 7x2=15"}},
    };
    for (const Case& c : cases) {
        auto queue = std::make_shared<ObservabilityQueue>(4096);
        QueueSink::Kinds kinds{false, false, true, false};
        kinds.batch_metrics = true;
        kinds.aggregate_metrics = c.aggregate;
        ObservabilityEmitter emitter(
            {std::make_shared<QueueSink>(queue, "loop-end-test",
                                         std::make_shared<const ObservabilityBlockConfig>(),
                                         nullptr, kinds)},
            std::nullopt);
        // An optional builds the second loop in the same storage as the first, so both have the
        // same address. Code that recognised a loop by its address alone would take the new one
        // for the old and wait for a timer that is gone.
        std::optional<boost::asio::io_context> io;
        io.emplace();
        {
            PrimaryThreadScope primary(*io);
            emit_event(emitter, point(InstrumentKind::counter(), 7));
            emit_event(emitter, point(InstrumentKind::counter(), 8));
            EXPECT_EQ(queue->size(), 0u) << c.what;
            // Here the emitter held the only sink, so from now on nothing but the open window can
            // keep it alive until the loop ends.
            if (!c.keep_sink)
                emitter = ObservabilityEmitter();
        }
        // The loop is destroyed with its window open and without a run(). The primary scope has
        // ended before that, so queueing the window cannot depend on the thread still being
        // marked.
        io.reset();
        EXPECT_EQ(queue->size(), 1u) << c.what << ": the open window was not queued";
        io.emplace();
        if (c.keep_sink) {
            PrimaryThreadScope primary(*io);
            emit_event(emitter, point(InstrumentKind::counter(), 9));
            io->run();
            EXPECT_EQ(queue->size(), 2u) << c.what << ": the next loop's window did not run";
        }
        io.reset();
        EXPECT_EQ(drain_messages(queue), c.expected) << c.what;
    }
}

// Emits points that can be gathered and points that cannot, mixed, and checks three things: what
// forms a series, that a point which cannot be gathered keeps its place among the gathered ones,
// and that gathering is off as soon as one sink of the emitter does not support it.
TEST(QueueSink, GathersPointsPerSeriesAndKeepsTheirOrderWithPointsItCannotGather) {
    auto queue = std::make_shared<ObservabilityQueue>(4096);
    auto block = std::make_shared<const ObservabilityBlockConfig>();
    QueueSink::Kinds kinds{false, false, true, false};
    kinds.batch_metrics = true;
    kinds.aggregate_metrics = true;
    auto sink = std::make_shared<QueueSink>(queue, "gather-test", block, nullptr, kinds);
    ObservabilityEmitter emitter({sink}, std::nullopt);
    EXPECT_TRUE(emitter.gathers_metrics());
    const auto length = core::server_counters().queue_length.load();
    auto with = [](MetricEvent m, std::vector<Attribute> attributes) {
        m.attributes = std::move(attributes);
        return m;
    };
    // Labels may come from baggage: such a point is not gathered.
    MetricEvent traced = point(InstrumentKind::counter(), 50);
    traced.exemplar_context.emplace().baggage = "k=v";

    // Off a primary thread nothing is gathered.
    EXPECT_FALSE(gather_metric(emitter, point(InstrumentKind::counter(), 1)));
    boost::asio::io_context io;
    {
        PrimaryThreadScope primary(io);
        // Owned texts of the same bytes are one series; another value or kind is another.
        EXPECT_TRUE(gather_metric(
            emitter, with(point(InstrumentKind::counter(), 2), {{"e", std::string("404")}})));
        // emit_event() gathers too where it can: this 3 joins the 2 above in one series, which
        // gives 2x2=5 below.
        emit_event(emitter, with(point(InstrumentKind::counter(), 3), {{"e", std::string("404")}}));
        EXPECT_TRUE(gather_metric(
            emitter, with(point(InstrumentKind::counter(), 4), {{"e", std::string("500")}})));
        MetricEvent delta = point(InstrumentKind::up_down_counter(), 0);
        // An up-down counter takes signed deltas, so the unsigned value that point() stored is
        // replaced by a signed one.
        delta.value = std::int64_t{-2};
        EXPECT_TRUE(gather_metric(emitter, delta));
        MetricEvent observation = point(InstrumentKind::histogram(), 0);
        observation.value = 0.25;
        EXPECT_TRUE(gather_metric(emitter, observation));
        // A histogram takes a floating and an unsigned observation into the same series. Both end
        // up as doubles, hence "0.250000,3.000000," in the expected text.
        EXPECT_TRUE(gather_metric(emitter, point(InstrumentKind::histogram(), 3)));
        // Neither a gauge nor a point with baggage is gathered.
        EXPECT_FALSE(gather_metric(emitter, point(InstrumentKind::gauge(), 9)));
        EXPECT_FALSE(gather_metric(emitter, traced));
        EXPECT_EQ(queue->size(), 0u) << "gathered points wait for the timer";
        // A point that is not gathered follows what was gathered before it.
        emit_event(emitter, traced);
        EXPECT_EQ(queue->size(), 1u);
        EXPECT_TRUE(gather_metric(
            emitter, with(point(InstrumentKind::counter(), 6), {{"e", std::string("404")}})));
        io.run();
    }
    EXPECT_EQ(queue->size(), 3u);
    EXPECT_EQ(core::server_counters().queue_length.load(), length + 3);
    // The first message has four series in the order they began: error 404 with 2 + 3 = 5, error
    // 500 with 4, the delta -2 and the two observations. After the point 50, error 404 comes back
    // with its first value 2 still shown and a new total of 6.
    const std::vector<std::string> expected{
        "gathered: 2x2=5 4x1=4 -2x1=-2 0.250000x2=0.250000,3.000000,",
        "point: 50",
        "gathered: 2x1=6",
    };
    EXPECT_EQ(drain_messages(queue), expected);
    EXPECT_EQ(core::server_counters().queue_length.load(), length);

    // Beside a sink that does not gather, no sink gathers.
    auto plain_kinds = kinds;
    plain_kinds.aggregate_metrics = false;
    ObservabilityEmitter mixed(
        {sink, std::make_shared<QueueSink>(queue, "gather-test", block, nullptr, plain_kinds)},
        std::nullopt);
    EXPECT_FALSE(mixed.gathers_metrics());
    // The thread is marked as primary again so that the refusal below can only come from the mixed
    // sinks and not from being off a primary thread.
    PrimaryThreadScope primary(io);
    EXPECT_FALSE(gather_metric(mixed, point(InstrumentKind::counter(), 1)));
}

// A thread compares a point with the series its metric's last point went to before it looks the
// point up: a point that differs in any one part of its series is another series, one that
// matches in every part (owned texts by their bytes) is the same.
TEST(QueueSink, PointsAlternatingBetweenTwoSeriesOfOneMetricStayApart) {
    QueueSink::Kinds kinds{false, false, true, false};
    kinds.batch_metrics = true;
    kinds.aggregate_metrics = true;
    // Holds one attribute for each kind of value: fixed text, owned text, boolean, integer and
    // float. The indexes passed to `changed` refer to this order.
    const std::vector<Attribute> base{{"method", FixedText("GET")},
                                      {"error", std::string("404")},
                                      {"tls", true},
                                      {"status", std::int64_t{404}},
                                      {"ratio", 0.5}};
    auto changed = [&](std::size_t at, AttributeValue value) {
        std::vector<Attribute> attributes = base;
        attributes[at].value = std::move(value);
        return attributes;
    };
    std::vector<Attribute> renamed = base;
    // Same length as "method" and different only in the last byte, so comparing lengths or a
    // prefix would not notice it. The metric name "batch.tesu" is made the same way.
    renamed[0].name = FixedText("metho2");
    std::vector<Attribute> shorter = base;
    // The shorter list is a true prefix of the base, so a loop over the shorter length alone would
    // find them equal.
    shorter.pop_back();
    struct Case {
        const char* what;
        std::vector<Attribute> other;
        const char* other_name;
        bool same;
    };
    // In "kind of value" the status is 404.0 instead of the integer 404: the numbers are equal,
    // but the types differ, and that makes another series. Only the first case, an equal text held
    // in a separate string, must join the base.
    const std::vector<Case> cases{
        {"equal parts, owned text copied", changed(1, std::string("404")), "batch.test", true},
        {"owned text of other bytes", changed(1, std::string("500")), "batch.test", false},
        {"fixed text", changed(0, FixedText("PUT")), "batch.test", false},
        {"boolean", changed(2, false), "batch.test", false},
        {"integer", changed(3, std::int64_t{500}), "batch.test", false},
        {"float", changed(4, 0.25), "batch.test", false},
        {"kind of value", changed(3, 404.0), "batch.test", false},
        {"attribute name", renamed, "batch.test", false},
        {"attribute count", shorter, "batch.test", false},
        {"metric name", base, "batch.tesu", false},
    };
    for (const Case& c : cases) {
        auto queue = std::make_shared<ObservabilityQueue>(4096);
        auto sink = std::make_shared<QueueSink>(queue, "gather-test",
                                                std::make_shared<const ObservabilityBlockConfig>(),
                                                nullptr, kinds);
        ObservabilityEmitter emitter({sink}, std::nullopt);
        boost::asio::io_context io;
        {
            PrimaryThreadScope primary(io);
            std::uint64_t value = 1;
            // The four values are 1, 2, 4 and 8, so a sum tells which points went into it. Kept
            // apart, the base has 1 + 4 = 5 and the other 2 + 8 = 10; as one series they make 15.
            for (int round = 0; round < 2; ++round) {
                MetricEvent first = point(InstrumentKind::counter(), value);
                first.attributes = base;
                EXPECT_TRUE(gather_metric(emitter, first)) << c.what;
                MetricEvent second = point(InstrumentKind::counter(), value * 2);
                second.name = FixedText(c.other_name);
                second.attributes = c.other;
                EXPECT_TRUE(gather_metric(emitter, second)) << c.what;
                value *= 4;
            }
            io.run();
        }
        const std::vector<std::string> expected{c.same ? "gathered: 1x4=15"
                                                       : "gathered: 1x2=5 2x2=10"};
        EXPECT_EQ(drain_messages(queue), expected) << c.what;
    }
}

// A thread fills a batch that every reader has let go again rather than make one: what it
// holds then is only what was gathered since, entries and observations alike.
TEST(QueueSink, ReusedGatheredBatchesHoldOnlyTheNewPoints) {
    auto queue = std::make_shared<ObservabilityQueue>(4096);
    auto block = std::make_shared<const ObservabilityBlockConfig>();
    QueueSink::Kinds kinds{false, false, true, false};
    kinds.batch_metrics = true;
    kinds.aggregate_metrics = true;
    auto sink = std::make_shared<QueueSink>(queue, "gather-test", block, nullptr, kinds);
    ObservabilityEmitter emitter({sink}, std::nullopt);
    auto observation = [](double value) {
        MetricEvent m = point(InstrumentKind::histogram(), 0);
        m.value = value;
        return m;
    };
    // Takes the one queued message: its batch and, per entry, its points and observations.
    auto take = [&](const MetricAggregateBatch*& batch) {
        auto message = queue->try_receive();
        EXPECT_TRUE(message && message->aggregate);
        // A failed EXPECT does not stop the test, so the missing message is handled here before
        // anything is read from it.
        if (!message || !message->aggregate)
            return std::string();
        core::server_counters().queue_length.fetch_sub(1);
        batch = message->aggregate.get();
        std::string text;
        for (const MetricAggregate& entry : message->aggregate->entries) {
            text += std::to_string(entry.points) + ":";
            for (double o : entry.observations)
                text += std::to_string(o) + ",";
            text += " ";
        }
        return text + std::to_string(message->aggregate->points);
    };
    boost::asio::io_context io;
    PrimaryThreadScope primary(io);
    const MetricAggregateBatch* first = nullptr;
    const MetricAggregateBatch* second = nullptr;

    EXPECT_TRUE(gather_metric(emitter, observation(1)));
    EXPECT_TRUE(gather_metric(emitter, observation(2)));
    EXPECT_TRUE(gather_metric(emitter, point(InstrumentKind::counter(), 7)));
    io.run();
    // The histogram entry has 2 points with both observations, the counter entry 1 point and no
    // observations, and the batch counts 3 points in all.
    EXPECT_EQ(take(first), "2:1.000000,2.000000, 1: 3");

    io.restart();
    EXPECT_TRUE(gather_metric(emitter, observation(3)));
    io.run();
    // One entry with one observation: neither the observations 1 and 2 nor an empty entry for the
    // counter remain, and the batch's own point count started again too.
    EXPECT_EQ(take(second), "1:3.000000, 1");
    EXPECT_EQ(second, first) << "the batch let go was not filled again";
}

// A thread fills an event batch that came back to it again rather than make one, but the records
// of a batch go as soon as the exporter hands it back, not when the batch is next filled: the
// next batch holds only the new events.
TEST(QueueSink, EventBatchesComeBackEmptyAndAreFilledAgain) {
    auto queue = std::make_shared<ObservabilityQueue>(4096);
    auto block = std::make_shared<const ObservabilityBlockConfig>();
    QueueSink::Kinds kinds{true, false, false, false};
    kinds.batch_events = true;
    auto sink = std::make_shared<QueueSink>(queue, "event-batch-test", block, nullptr, kinds);
    ObservabilityEmitter emitter({sink}, std::nullopt);
    boost::asio::io_context io;
    PrimaryThreadScope primary(io);
    // Emits `n` records and lets the batch's timer queue them; answers the records.
    auto emit_records = [&](int n) {
        std::vector<std::weak_ptr<FakeAccessLogEntry>> records;
        for (int i = 0; i < n; ++i) {
            auto entry = std::make_shared<FakeAccessLogEntry>();
            // The path comes from the number of records so far, so each call starts at "/0" again
            // and a record left over from an earlier round would be seen in the text.
            entry->add("path", "/" + std::to_string(records.size()));
            records.push_back(entry);
            emit_event(emitter, AccessLogEvent{std::move(entry)});
        }
        // restart() comes before run() because this is called twice: after the first round the
        // context is stopped, and a plain run() would leave the second round in its open batch.
        io.restart();
        io.run();
        return records;
    };
    // Takes the one queued message; answers its batch and the paths of its records.
    auto take = [&](std::optional<ObservabilityMessage>& message) {
        message = queue->try_receive();
        EXPECT_TRUE(message && message->batch);
        EXPECT_FALSE(queue->try_receive());
        if (!message || !message->batch)
            return std::string();
        core::server_counters().queue_length.fetch_sub(1);
        std::string paths;
        const EventBatch& batch = *message->batch;
        // The batch stores access-log records apart from other events. each_in_order() merges them
        // again: it calls the first function with an event and the second with an index into
        // access_logs. A "?" in the text marks something that does not belong here.
        batch.each_in_order(
            [&](const ObservabilityEvent&) { paths += "? "; },
            [&](std::size_t at) {
                const auto* entry =
                    dynamic_cast<const FakeAccessLogEntry*>(batch.access_logs[at].entry.get());
                paths += entry ? std::get<std::string>(entry->fields.at(0).second) + " " : "? ";
            });
        return paths;
    };

    auto first_records = emit_records(3);
    std::optional<ObservabilityMessage> message;
    EXPECT_EQ(take(message), "/0 /1 /2 ");
    const EventBatch* first = message->batch.get();
    {
        // Hands the message back the way a consumer does. The inner block matters: `released` has
        // to go out of scope before the collecting call below.
        ReleasedMessages released;
        released.release(std::move(*message));
        // Moving from the message leaves the optional engaged, so it is emptied as well.
        message.reset();
    }
    collect_released_messages();
    // Checked before the second round is emitted: the records must go at the hand-back and not
    // wait until somebody fills the batch again.
    for (const auto& record : first_records)
        EXPECT_TRUE(record.expired()) << "a record outlived the message handed back";

    // Takes the memory a new batch would most likely get, so that only reuse gives the first.
    auto probe = std::make_shared<EventBatch>();
    probe->events.reserve(kMaxBatchEvents);
    probe->access_logs.reserve(kMaxBatchEvents);
    auto second_records = emit_records(2);
    EXPECT_EQ(take(message), "/0 /1 ");
    EXPECT_EQ(message->batch.get(), first) << "the batch handed back was not filled again";
    // The message still holds its batch at this point, so the records must be alive. This shows
    // that the expiry checked below comes from the reset and not from an earlier release.
    for (const auto& record : second_records)
        EXPECT_FALSE(record.expired());
    // Let go on this thread outside the hand-back as well, the records go with it.
    message.reset();
    for (const auto& record : second_records)
        EXPECT_TRUE(record.expired());
}

// An access-log record handed over as it is goes where its event would: into the thread's batch
// between the events around it, or as a message of its own, or nowhere, whatever the sinks.
TEST(QueueSink, AccessLogRecordsGoWhereTheirEventsWould) {
    struct Case {
        const char* what;
        bool access_logs;
        bool batch_events;
        bool primary;
        int sinks;
        std::vector<std::string> expected;
    };
    // With one batching sink on a primary thread the four steps make one message in order; with
    // two such sinks each sends a batch of its own with the same contents. Without batching, by
    // place or by setting, there are four messages. A sink that takes no access logs still batches
    // both logs, and the records vanish without leaving a gap.
    const std::vector<Case> cases{
        {"batched on a primary thread",
         true,
         true,
         true,
         1,
         {"batch: log:a access:/1 log:b access:/2"}},
        {"off a primary thread",
         true,
         true,
         false,
         1,
         {"log:a", "access:/1", "log:b", "access:/2"}},
        {"a sink that batches no events",
         true,
         false,
         true,
         1,
         {"log:a", "access:/1", "log:b", "access:/2"}},
        {"a sink that takes no access logs", false, true, true, 1, {"batch: log:a log:b"}},
        {"two sinks",
         true,
         true,
         true,
         2,
         {"batch: log:a access:/1 log:b access:/2", "batch: log:a access:/1 log:b access:/2"}},
    };
    auto access_text = [](const std::shared_ptr<const HttpAccessLogEntry>& record) {
        const auto* entry = dynamic_cast<const FakeAccessLogEntry*>(record.get());
        return entry ? "access:" + std::get<std::string>(entry->fields.at(0).second)
                     : std::string("?");
    };
    auto text = [&](const ObservabilityEvent& event) {
        if (const auto* log = event.get<LogEvent>())
            return "log:" + log->message;
        const auto* access = event.get<AccessLogEvent>();
        return access ? access_text(access->entry) : std::string("?");
    };
    for (const Case& c : cases) {
        for (const bool as_record : {false, true}) {
            auto queue = std::make_shared<ObservabilityQueue>(4096);
            QueueSink::Kinds kinds{c.access_logs, true, false, false};
            kinds.batch_events = c.batch_events;
            std::vector<std::shared_ptr<ObservabilitySink>> sinks;
            for (int i = 0; i < c.sinks; ++i)
                sinks.push_back(std::make_shared<QueueSink>(
                    queue, "access-test", std::make_shared<const ObservabilityBlockConfig>(),
                    nullptr, kinds));
            ObservabilityEmitter emitter(std::move(sinks), std::nullopt);
            boost::asio::io_context io;
            {
                // The optional allows the same block to run with or without the primary mark,
                // depending on the case.
                std::optional<PrimaryThreadScope> primary;
                if (c.primary)
                    primary.emplace(io);
                // A step that starts with a slash is an access-log record with that path; the
                // others are log messages. Alternating them makes a wrong order visible.
                for (const char* step : {"a", "/1", "b", "/2"}) {
                    if (step[0] != '/') {
                        LogEvent log;
                        log.message = step;
                        emit_event(emitter, std::move(log));
                        continue;
                    }
                    auto entry = std::make_shared<FakeAccessLogEntry>();
                    entry->add("path", std::string(step));
                    if (as_record)
                        emit_access_log(emitter, std::move(entry));
                    else
                        emit_event(emitter, AccessLogEvent{std::move(entry)});
                }
                // Fires the batch timer where one was set. In the cases without batching there is
                // no work and this returns at once.
                io.run();
            }
            std::vector<std::string> got;
            // Reads the queue directly and not through a gate, since a gate would split the
            // batches and hide whether the steps travelled together.
            while (auto message = queue->try_receive()) {
                core::server_counters().queue_length.fetch_sub(1);
                if (message->batch) {
                    std::string line = "batch:";
                    const EventBatch& batch = *message->batch;
                    batch.each_in_order(
                        [&](const ObservabilityEvent& event) { line += " " + text(event); },
                        [&](std::size_t at) {
                            line += " " + access_text(batch.access_logs[at].entry);
                        });
                    got.push_back(line);
                } else if (message->event) {
                    got.push_back(text(*message->event));
                }
            }
            EXPECT_EQ(got, c.expected) << c.what << (as_record ? ", as records" : ", as events");
        }
    }
}

// A consumer that reads batches through the gate gets their access-log records as events, in
// their places among the other events: before, between and after them.
TEST(GenerationConsumerGate, HandsOutABatchsAccessLogRecordsInTheirPlaces) {
    auto queue = std::make_shared<ObservabilityQueue>(4096);
    auto block = std::make_shared<const ObservabilityBlockConfig>();
    auto batch = std::make_shared<EventBatch>();
    // Puts a record first, two records side by side and a record last, which are the places where
    // merging two lists by position goes wrong most easily.
    for (const char* step : {"/0", "a", "/1", "/2", "b", "c", "/3"}) {
        if (step[0] == '/') {
            auto entry = std::make_shared<FakeAccessLogEntry>();
            entry->add("path", std::string(step));
            // Records have to be added in step with the events: their place among them is the only
            // order the batch keeps, and the events themselves go straight into their vector.
            batch->add_access_log(std::move(entry));
        } else {
            LogEvent log;
            log.message = step;
            batch->events.emplace_back(std::move(log));
        }
    }
    enqueue_batch(*queue, batch, block, nullptr, "gate-test");
    // Gives up the test's own hold before the gate reads, so the batch is no longer shared with
    // this function.
    batch.reset();
    std::string got;
    drain_gate(queue, [&](const ObservabilityMessage& message) {
        EXPECT_EQ(message.block, block);
        if (const auto* log = message.event->get<LogEvent>()) {
            got += log->message + " ";
        } else if (const auto* access = message.event->get<AccessLogEvent>()) {
            const auto* entry = dynamic_cast<const FakeAccessLogEntry*>(access->entry.get());
            got += entry ? std::get<std::string>(entry->fields.at(0).second) + " " : "? ";
        }
    });
    EXPECT_EQ(got, "/0 a /1 /2 b c /3 ");
}

// A sink that batches every kind of event: records and spans keep no order with the points, so
// they do not make the thread hand over what it gathered at each of them.
TEST(QueueSink, OtherEventsLeaveThePointsGathering) {
    auto queue = std::make_shared<ObservabilityQueue>(4096);
    auto block = std::make_shared<const ObservabilityBlockConfig>();
    QueueSink::Kinds kinds{false, true, true, false};
    kinds.batch_events = true;
    kinds.aggregate_metrics = true;
    auto sink = std::make_shared<QueueSink>(queue, "gather-test", block, nullptr, kinds);
    ObservabilityEmitter emitter({sink}, std::nullopt);
    boost::asio::io_context io;
    {
        PrimaryThreadScope primary(io);
        EXPECT_TRUE(gather_metric(emitter, point(InstrumentKind::counter(), 2)));
        LogEvent log;
        log.message = "between";
        emit_event(emitter, std::move(log));
        EXPECT_TRUE(gather_metric(emitter, point(InstrumentKind::counter(), 3)));
        EXPECT_EQ(queue->size(), 0u);
        io.run();
    }
    // One entry with 2 + 3 = 5 shows that both points stayed in the same window. The log arrives
    // first, although a point was recorded before it.
    const std::vector<std::string> expected{"log: between", "gathered: 2x2=5"};
    EXPECT_EQ(drain_messages(queue), expected);
}

// Everything a queued metric message says, one text per message: per gathered entry its first
// point's description, instrument, bounds and attributes with the kind of each value, then its
// points, total, observations and exemplars; per point event the same and its trace context.
std::vector<std::string> describe_metric_messages(
    const std::shared_ptr<ObservabilityQueue>& queue) {
    std::vector<std::string> out;
    auto value_text = [](const auto& v) {
        return std::visit(
            [](const auto& x) -> std::string {
                using T = std::decay_t<decltype(x)>;
                // Texts are copied as they are; booleans and numbers go through to_string, so true
                // reads "1".
                if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, FixedText>)
                    return std::string(x);
                else
                    return std::to_string(x);
            },
            v);
    };
    auto metric_text = [&](const MetricEvent& m) {
        std::string t = std::string(m.name) + "|" + std::string(m.description) + "|" +
                        std::string(m.unit) + "|" +
                        std::to_string(static_cast<int>(m.instrument.type)) + "|";
        if (m.instrument.bucket_boundaries)
            for (double b : *m.instrument.bucket_boundaries)
                t += std::to_string(b) + ",";
        for (const Attribute& a : m.attributes)
            t += " " + std::string(a.name) + "=" + std::to_string(a.value.index()) + ":" +
                 value_text(a.value);
        return t;
    };
    auto exemplar_text = [](const std::optional<PointExemplar>& e) {
        return e ? std::string(e->trace_id_view()) + "/" + std::string(e->span_id_view())
                 : std::string("-");
    };
    drain_gate(queue, [&](const ObservabilityMessage& message) {
        if (message.aggregate) {
            // A gathered message gives one line per entry, so counting the lines that begin with
            // "gathered" counts entries over all messages and not messages.
            for (const MetricAggregate& entry : message.aggregate->entries) {
                std::string t = "gathered " + metric_text(*entry.metric) + " x" +
                                std::to_string(entry.points) + " =" + value_text(entry.total) +
                                " ex " + exemplar_text(entry.exemplar) + " " +
                                std::to_string(entry.exemplar_value) + " obs";
                for (double o : entry.observations)
                    t += " " + std::to_string(o);
                t += " exs";
                for (const auto& e : entry.exemplars)
                    t += " " + exemplar_text(e);
                // The trace context belongs to one point and not to the series. It has to travel
                // as the entry's exemplar, and the series' own event must come without it.
                EXPECT_FALSE(entry.metric->exemplar_context);
                out.push_back(t);
            }
        } else if (const auto* metric = message.event->get<MetricEvent>()) {
            std::string t =
                "point " + metric_text(*metric) + " =" + value_text(metric->value) + " ctx ";
            // The context is written only for points sent as events, with its flags and baggage,
            // so a part lost on the way shows in the comparison.
            if (const auto& c = metric->exemplar_context)
                t += std::string(c->trace_id_view()) + "/" + std::string(c->span_id_view()) + "/" +
                     std::to_string(c->flags) + "/" + c->baggage.value_or("-");
            out.push_back(t);
        }
    });
    return out;
}

// A point given by its descriptor, attributes and value is gathered, or emitted when it cannot
// be, exactly as the MetricEvent of the same parts: same series, totals, observations and
// exemplars, and the same event (with its trace context) where it is not gathered. Points given
// with an attributes key find their series by descriptor and key, whichever points came between.
TEST(QueueSink, PointsByTheirPartsGoOutAsTheEventsOfTheSameParts) {
    static const MetricDescriptor counter{"parts.count", "Counted things.", "{thing}",
                                          InstrumentKind::counter()};
    static const MetricDescriptor active{"parts.active", "Active things.", "{thing}",
                                         InstrumentKind::up_down_counter()};
    static const MetricDescriptor histogram{
        "parts.duration", "Durations.", "s",
        InstrumentKind::histogram(
            std::make_shared<const std::vector<double>>(std::vector<double>{0.1, 1, 10}))};
    static const MetricDescriptor gauge{"parts.level", "Levels.", "1", InstrumentKind::gauge()};
    // The contexts differ in span id, so the description tells which point an exemplar came from:
    // "b" for the sampled one, "c" for the unsampled one.
    TraceContext sampled;
    sampled.trace_id.fill('a');
    sampled.span_id.fill('b');
    sampled.flags = 1;
    TraceContext unsampled = sampled;
    unsampled.span_id.fill('c');
    unsampled.flags = 0;
    TraceContext with_baggage = sampled;
    with_baggage.baggage = "k=v";
    const std::vector<Attribute> get{
        {"method", FixedText("GET")}, {"status", std::int64_t{200}}, {"error", std::string("404")}};
    const std::vector<Attribute> put{
        {"method", FixedText("PUT")}, {"status", std::int64_t{200}}, {"error", std::string("404")}};
    struct Point {
        const MetricDescriptor* descriptor;
        const std::vector<Attribute>* attributes;
        MetricValue value;
        std::optional<TraceContext> context;
        // Zero stands for a point without a key. A key goes with one attributes list, so points
        // that share a descriptor and a key must also share the list.
        std::uint64_t key = 0;
    };
    // More keyed lists than a thread's slots for them, two rounds of each: lists whose keys
    // share a slot take it from each other.
    // More metrics than those slots, all of one list and one key: metrics whose slot is the
    // same still keep their series apart.
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i)
        names.push_back("parts.metric" + std::to_string(i));
    // Finished before one_key takes the addresses of its elements; adding to it later could move
    // them and leave the points with dangling pointers.
    std::vector<MetricDescriptor> metrics;
    for (const std::string& name : names)
        metrics.push_back({name, "One of many.", "1", InstrumentKind::counter()});
    // Each of the 200 metrics appears once per round with the same list and the same key 7, so
    // only the descriptor keeps them apart. The result must be 200 series of two points.
    std::vector<Point> one_key;
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < metrics.size(); ++i)
            one_key.push_back({&metrics[i], &get, std::uint64_t{i + 1}, std::nullopt, 7});
    // Made at full size at once, because the points keep pointers to its elements. The second
    // round assigns the same contents to the same elements, so the pointers stay good.
    std::vector<std::vector<Attribute>> many(200);
    std::vector<Point> many_points;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < many.size(); ++i) {
            many[i] = {{"status", static_cast<std::int64_t>(i)}};
            // Keys start at 1, since 0 would mean no key. The counter and the histogram use the
            // same key for the same list, which gives 200 x 2 = 400 series.
            many_points.push_back({&counter, &many[i], std::uint64_t{i + 1}, std::nullopt, i + 1});
            many_points.push_back({&histogram, &many[i], 0.5 * round, sampled, i + 1});
        }
    }
    struct Case {
        const char* what;
        bool primary;
        std::vector<Point> points;
        std::size_t gathered;  // series
        std::size_t events;    // points not gathered
    };
    // In the keys case seven points make three series: the counter with GET has 1 + 3 + 4 = 8,
    // including the 3 given without a key; the counter with PUT has 2 + 5 = 7; the active count
    // has 1 - 1 = 0. Key 7 serves two descriptors there and must not join them. In the case of
    // wrong kinds, a signed value for a counter or a histogram is emitted, while the unsigned 3 in
    // the histogram case before it is gathered.
    const std::vector<Case> cases{
        {"counter series, the last point's exemplar",
         true,
         {{&counter, &get, std::uint64_t{1}, sampled},
          {&counter, &put, std::uint64_t{2}, std::nullopt},
          {&counter, &get, std::uint64_t{3}, unsampled},
          {&counter, &get, std::uint64_t{4}, sampled}},
         2,
         0},
        {"up-down deltas",
         true,
         {{&active, &get, std::int64_t{1}, sampled}, {&active, &get, std::int64_t{-1}, sampled}},
         1,
         0},
        {"observations with their exemplars, bounds kept",
         true,
         {{&histogram, &get, 0.5, std::nullopt},
          {&histogram, &get, 2.0, sampled},
          {&histogram, &put, std::uint64_t{3}, unsampled}},
         2,
         0},
        {"baggage, a gauge and values of the wrong kind are emitted",
         true,
         {{&counter, &get, std::uint64_t{1}, with_baggage},
          {&gauge, &get, 2.5, sampled},
          {&counter, &get, std::int64_t{5}, std::nullopt},
          {&histogram, &get, std::int64_t{7}, sampled}},
         0,
         4},
        {"keys: one series per descriptor and key, whatever came between",
         true,
         {{&counter, &get, std::uint64_t{1}, sampled, 7},
          {&counter, &put, std::uint64_t{2}, std::nullopt, 8},
          {&active, &get, std::int64_t{1}, sampled, 7},
          {&counter, &get, std::uint64_t{3}, std::nullopt},
          {&counter, &get, std::uint64_t{4}, unsampled, 7},
          {&active, &get, std::int64_t{-1}, sampled, 7},
          {&counter, &put, std::uint64_t{5}, sampled, 8}},
         3,
         0},
        {"keyed lists sharing slots", true, many_points, 400, 0},
        {"metrics sharing slots", true, one_key, 200, 0},
        {"off a primary thread every point is emitted",
         false,
         {{&counter, &get, std::uint64_t{1}, sampled}, {&histogram, &put, 0.25, std::nullopt}},
         0,
         2},
    };
    QueueSink::Kinds kinds{false, false, true, false};
    kinds.batch_metrics = true;
    kinds.aggregate_metrics = true;
    for (const Case& c : cases) {
        auto by_parts = std::make_shared<ObservabilityQueue>(4096);
        auto by_events = std::make_shared<ObservabilityQueue>(4096);
        auto block = std::make_shared<const ObservabilityBlockConfig>();
        ObservabilityEmitter parts_emitter(
            {std::make_shared<QueueSink>(by_parts, "gather-test", block, nullptr, kinds)},
            std::nullopt);
        ObservabilityEmitter events_emitter(
            {std::make_shared<QueueSink>(by_events, "gather-test", block, nullptr, kinds)},
            std::nullopt);
        boost::asio::io_context io;
        {
            std::optional<PrimaryThreadScope> primary;
            if (c.primary)
                primary.emplace(io);
            for (const Point& p : c.points) {
                // record_metric() decides by itself whether to gather or emit. The other emitter
                // spells the same decision out below, with gather_metric() first and emit_event()
                // when that refuses.
                record_metric(parts_emitter, {*p.descriptor, *p.attributes, p.value, p.key},
                              p.context);
                MetricEvent event;
                event.name = p.descriptor->name;
                event.description = p.descriptor->description;
                event.unit = p.descriptor->unit;
                event.instrument = p.descriptor->instrument;
                event.value = p.value;
                event.attributes = *p.attributes;
                event.exemplar_context = p.context;
                if (!gather_metric(events_emitter, event))
                    emit_event(events_emitter, event);
            }
            io.run();
        }
        // Draining happens after the primary scope has ended and the loop has run, so both queues
        // hold everything that was waiting.
        const std::vector<std::string> expected = describe_metric_messages(by_events);
        EXPECT_EQ(describe_metric_messages(by_parts), expected) << c.what;
        std::size_t gathered = 0;
        std::size_t events = 0;
        // The conditional picks which of the two counters to raise; each line is either a gathered
        // entry or a single point.
        for (const std::string& text : expected)
            (text.starts_with("gathered") ? gathered : events) += 1;
        EXPECT_EQ(gathered, c.gathered) << c.what;
        EXPECT_EQ(events, c.events) << c.what;
    }
}

// Points recorded together, with one trace context, go out exactly as the same points recorded
// one by one: the same series, totals, observations and exemplars, and the points that cannot
// be gathered as the same events in the same place among the others.
TEST(QueueSink, PointsRecordedTogetherGoOutAsEachRecordedAlone) {
    static const MetricDescriptor active{"together.active", "Active things.", "{thing}",
                                         InstrumentKind::up_down_counter()};
    static const MetricDescriptor duration{
        "together.duration", "Durations.", "s",
        InstrumentKind::histogram(
            std::make_shared<const std::vector<double>>(std::vector<double>{0.1, 1, 10}))};
    static const MetricDescriptor count{"together.count", "Counted things.", "{thing}",
                                        InstrumentKind::counter()};
    static const MetricDescriptor gauge{"together.level", "Levels.", "1", InstrumentKind::gauge()};
    TraceContext sampled;
    sampled.trace_id.fill('a');
    sampled.span_id.fill('b');
    sampled.flags = 1;
    TraceContext unsampled = sampled;
    unsampled.span_id.fill('c');
    unsampled.flags = 0;
    TraceContext with_baggage = sampled;
    with_baggage.baggage = "k=v";
    const std::vector<Attribute> entered{{"method", FixedText("GET")}};
    const std::vector<Attribute> ok{{"method", FixedText("GET")}, {"status", std::int64_t{200}}};
    const std::vector<Attribute> failed{
        {"method", FixedText("GET")}, {"status", std::int64_t{500}}, {"error", std::string("500")}};
    struct Point {
        const MetricDescriptor* descriptor;
        const std::vector<Attribute>* attributes;
        MetricValue value;
        std::uint64_t key = 0;
    };
    // The context belongs to the group, because record_metrics() takes one context for all its
    // points.
    struct Group {
        std::vector<Point> points;
        std::optional<TraceContext> context;
    };
    // A request's end: its active count's -1, its duration and its count.
    auto request_end = [&](double seconds, bool error, std::optional<TraceContext> context) {
        const auto* attributes = error ? &failed : &ok;
        const std::uint64_t key = error ? 3 : 2;
        return Group{{{&active, &entered, std::int64_t{-1}, 1},
                      {&duration, attributes, seconds, key},
                      {&count, attributes, std::uint64_t{1}, key}},
                     std::move(context)};
    };
    struct Case {
        const char* what;
        bool primary;
        std::vector<Group> groups;
        std::size_t gathered;  // entries of gathered messages
        std::size_t events;    // points not gathered
    };
    // Four requests' ends give five series: the active count, and duration and count once for
    // success and once for failure. In the gauge case the first window holds the active count, the
    // duration and the count, whose total is 1 + 1 = 2. The gauge closes it and the signed
    // observation follows as a second event. The last count of that group and the next request
    // open a window with the same three series, so the entries are 3 + 3 = 6.
    const std::vector<Case> cases{
        {"requests' ends, with and without exemplars",
         true,
         {request_end(0.5, false, sampled), request_end(2, true, unsampled),
          request_end(0.05, false, std::nullopt), request_end(0.2, true, sampled)},
         5,
         0},
        {"without attribute keys",
         true,
         {{{{&count, &ok, std::uint64_t{2}}, {&duration, &ok, 0.5}}, sampled},
          {{{&count, &ok, std::uint64_t{3}}, {&duration, &failed, std::uint64_t{4}}}, unsampled}},
         3,
         0},
        {"a gauge and a signed observation among them keep their places",
         true,
         {request_end(0.5, false, sampled),
          {{{&count, &ok, std::uint64_t{1}, 2},
            {&gauge, &ok, 2.5},
            {&duration, &ok, std::int64_t{7}},
            {&count, &ok, std::uint64_t{1}, 2}},
           sampled},
          request_end(1.5, false, sampled)},
         6,
         2},
        {"baggage: every point emitted", true, {request_end(0.5, false, with_baggage)}, 0, 3},
        {"off a primary thread every point is emitted",
         false,
         {request_end(0.5, false, sampled), request_end(0.7, true, std::nullopt)},
         0,
         6},
    };
    QueueSink::Kinds kinds{false, false, true, false};
    kinds.batch_metrics = true;
    kinds.aggregate_metrics = true;
    for (const Case& c : cases) {
        auto together = std::make_shared<ObservabilityQueue>(4096);
        auto alone = std::make_shared<ObservabilityQueue>(4096);
        auto block = std::make_shared<const ObservabilityBlockConfig>();
        ObservabilityEmitter together_emitter(
            {std::make_shared<QueueSink>(together, "gather-test", block, nullptr, kinds)},
            std::nullopt);
        ObservabilityEmitter alone_emitter(
            {std::make_shared<QueueSink>(alone, "gather-test", block, nullptr, kinds)},
            std::nullopt);
        boost::asio::io_context io;
        {
            std::optional<PrimaryThreadScope> primary;
            if (c.primary)
                primary.emplace(io);
            for (const Group& g : c.groups) {
                std::vector<MetricPointRef> points;
                for (const Point& p : g.points) {
                    points.push_back({*p.descriptor, *p.attributes, p.value, p.key});
                    // Each point is recorded alone as soon as it is built, and the whole group
                    // goes to the other emitter after the loop. The two sinks have separate
                    // queues, so this interleaving does not affect the order within either.
                    record_metric(alone_emitter, points.back(), g.context);
                }
                record_metrics(together_emitter, points, g.context);
            }
            io.run();
        }
        const std::vector<std::string> expected = describe_metric_messages(alone);
        EXPECT_EQ(describe_metric_messages(together), expected) << c.what;
        std::size_t gathered = 0;
        std::size_t events = 0;
        // The counts come from the output of the single calls. As the comparison above demands
        // equal texts, they hold for the grouped calls too.
        for (const std::string& text : expected)
            (text.starts_with("gathered") ? gathered : events) += 1;
        EXPECT_EQ(gathered, c.gathered) << c.what;
        EXPECT_EQ(events, c.events) << c.what;
    }
}

}  // namespace
}  // namespace tarvex::observability
