#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/runtime.hpp"
#include "core/server_counters.hpp"
#include "types/observability/exporter.hpp"
#include "types/observability/tests/access_log_fixture.hpp"
#include "types/observability/tests/config_fixture.hpp"

namespace tarvex::observability {
namespace {

using namespace testing;

class CountingModule final : public ProcessExporterModule {
  public:
    std::string_view name() const override { return "counting"; }
    std::any as_any() override { return this; }
    Result<void> start(const core::ModuleStartContext&) override {
        mark_started();
        return {};
    }
};

class TestLoader final : public ProcessExporterLoader {
  public:
    explicit TestLoader(std::string name)
        : ProcessExporterLoader(std::make_shared<const ExporterState>(
              std::move(name), QueueSink::Kinds{true, true, false, false})) {}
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

std::shared_ptr<const core::ServerConfiguration> config_naming(std::string provider) {
    auto config = std::make_shared<core::ServerConfiguration>();
    if (!provider.empty())
        config->global_config = std::make_shared<const core::ServerConfigurationBlock>(block(
            {{"observability", {entry({}, block({{"provider", {entry({str(provider)})}}}))}}}));
    return config;
}

TEST(ProcessExporterLoader, MakesItsModuleOnceFromTheFirstGenerationNamingIt) {
    TestLoader loader("exporter-test-once");
    auto registries = std::make_shared<core::TypedRegistries>();
    core::ModuleList modules;
    ASSERT_TRUE(loader.load(registries, modules, config_naming("")));
    EXPECT_TRUE(modules.empty());
    // A generation that failed before starting its modules: the next one gets the module again.
    ASSERT_TRUE(loader.load(registries, modules, config_naming("exporter-test-once")));
    EXPECT_EQ(modules.size(), 1u);
    modules.clear();
    ASSERT_TRUE(loader.load(registries, modules, config_naming("exporter-test-once")));
    ASSERT_EQ(modules.size(), 1u);
    ASSERT_TRUE(modules.front()->start(core::ModuleStartContext{}));
    modules.clear();
    ASSERT_TRUE(loader.load(registries, modules, config_naming("exporter-test-once")));
    ASSERT_TRUE(loader.load(registries, modules, config_naming("")));
    EXPECT_TRUE(modules.empty());
    EXPECT_EQ(loader.made, 1);
    EXPECT_TRUE(loader.module());
}

TEST(ExporterProvider, SinksQueueTheKindsTheExporterTakesOnOneQueue) {
    TestLoader loader("exporter-test-sinks");
    auto registries = loader.register_providers(std::make_shared<core::TypedRegistries>());
    auto config = std::make_shared<core::ServerConfiguration>();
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
    auto dropped = core::server_counters().events_dropped.load();
    emit_event(**emitter, MetricEvent{});
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_EQ(core::server_counters().events_dropped.load(), dropped);
    emit_event(**emitter, AccessLogEvent{sample_access_entry()});
    ASSERT_EQ(queue->size(), 2u);
    auto first = queue->try_receive();
    auto second = queue->try_receive();
    EXPECT_EQ(first->event, second->event);
    EXPECT_NE(first->block, second->block);
    EXPECT_EQ(*first->block->block.find("tag")->front().args[0].as_string(), "a");
    core::server_counters().queue_length.fetch_sub(2);
}

MetricEvent point(InstrumentKind kind, std::uint64_t value) {
    MetricEvent metric;
    metric.name = "batch.test";
    metric.instrument = std::move(kind);
    metric.value = value;
    return metric;
}

// The values of the metric points a gate hands out, until the queue has nothing more.
std::vector<std::uint64_t> drain_through_gate(const std::shared_ptr<ObservabilityQueue>& queue,
                                              const SharedObservabilityBlock& block) {
    std::vector<std::uint64_t> values;
    boost::asio::io_context io;
    auto generation = core::CancellationToken::create();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            GenerationConsumerGate gate(queue, generation);
            for (;;) {
                if (!gate.ready())
                    co_return;
                auto message = co_await gate.next();
                if (!message)
                    co_return;
                EXPECT_EQ(message->block, block);
                EXPECT_FALSE(message->batch);
                const auto* metric = message->event->get<MetricEvent>();
                values.push_back(metric ? std::get<std::uint64_t>(metric->value) : 0);
            }
        },
        boost::asio::detached);
    io.run();
    return values;
}

struct PrimaryThreadScope {
    explicit PrimaryThreadScope(boost::asio::io_context& io) {
        core::detail::set_current_primary_context(&io);
    }
    ~PrimaryThreadScope() { core::detail::set_current_primary_context(nullptr); }
};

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
        EXPECT_EQ(queue->size(), 2u) << "points wait for their batch";
        io.run();  // the batch's timer
        EXPECT_EQ(queue->size(), 3u);
        io.restart();

        // A full batch goes at once; the rest waits for the next timer.
        for (std::uint64_t i = 0; i < kMaxBatchEvents + 1; ++i)
            emit_event(emitter, point(InstrumentKind::counter(), 100 + i));
        EXPECT_EQ(queue->size(), 4u);
        io.run();
        EXPECT_EQ(queue->size(), 5u);
    }
    EXPECT_EQ(core::server_counters().queue_length.load(), length + 5);

    std::vector<std::uint64_t> expected{1, 4, 2, 3, 5};
    for (std::uint64_t i = 0; i < kMaxBatchEvents + 1; ++i)
        expected.push_back(100 + i);
    EXPECT_EQ(drain_through_gate(queue, block), expected);
    EXPECT_EQ(core::server_counters().queue_length.load(), length);
}

TEST(QueueSink, PointsStillGatheredWhenTheLoopEndsAreQueued) {
    auto queue = std::make_shared<ObservabilityQueue>(4096);
    auto block = std::make_shared<const ObservabilityBlockConfig>();
    QueueSink::Kinds kinds{false, false, true, false};
    kinds.batch_metrics = true;
    const auto length = core::server_counters().queue_length.load();
    {
        auto io = std::make_unique<boost::asio::io_context>();
        PrimaryThreadScope primary(*io);
        ObservabilityEmitter emitter(
            {std::make_shared<QueueSink>(queue, "batch-test", block, nullptr, kinds)},
            std::nullopt);
        emit_event(emitter, point(InstrumentKind::counter(), 7));
        emit_event(emitter, point(InstrumentKind::counter(), 8));
        // The emitter goes first, then the loop with the timer that held the sink.
        emitter = ObservabilityEmitter();
        EXPECT_EQ(queue->size(), 0u);
        io.reset();
    }
    EXPECT_EQ(queue->size(), 1u);
    EXPECT_EQ(drain_through_gate(queue, block), (std::vector<std::uint64_t>{7, 8}));
    EXPECT_EQ(core::server_counters().queue_length.load(), length);
}

TEST(QueueSink, BatchesAreRefusedBeforeTheyCouldHoldMoreThanTheQueueCapacityInPoints) {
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
    for (std::uint64_t i = 0; i < 3 * kMaxBatchEvents; ++i)
        emit_event(emitter, point(InstrumentKind::counter(), i));
    EXPECT_EQ(queue->size(), 2u);
    EXPECT_EQ(core::server_counters().events_dropped.load(), dropped + kMaxBatchEvents);
    EXPECT_EQ(drain_through_gate(queue, block).size(), 2 * kMaxBatchEvents);
    detail::set_drop_warning_writer(nullptr);
}

}  // namespace
}  // namespace tarvex::observability
