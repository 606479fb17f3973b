/*
 * Checks how a server configuration becomes an emitter with sinks, and which configuration layer
 * supplies a request's control plane settings. Exporters are registered as factories under a name;
 * the provider directive of an observability block selects one, whose build_sink leaves its sink
 * in the context. The mem exporter writes to a queue the test also holds, so a test emits events
 * and then reads back the messages with the block and metadata attached to them. Code that takes a
 * message off this queue also lowers the process-wide queue_length counter.
 */
#include "types/observability/observability_backends.hpp"

#include <gtest/gtest.h>

#include "core/server_counters.hpp"
#include "types/observability/tests/config_fixture.hpp"

namespace tarvex::observability {
namespace {

using namespace testing;

// An exporter that queues everything on the queue it is given, one that fails, and one that
// builds no sink.
class QueueProvider : public ObservabilityProvider {
  public:
    explicit QueueProvider(std::shared_ptr<ObservabilityQueue> queue) : queue_(std::move(queue)) {}
    std::string_view name() const override { return "mem"; }
    // The sink goes out through context.sink, while the return value only tells success. All sinks
    // built here share one queue, so the block handed to the sink is what tells their messages
    // apart.
    Result<void> build_sink(SinkBuildContext& context) override {
        context.sink = std::make_shared<QueueSink>(queue_, "mem", context.block,
                                                   context.control_plane, QueueSink::Kinds{});
        return {};
    }

  private:
    std::shared_ptr<ObservabilityQueue> queue_;
};

class FailingProvider : public ObservabilityProvider {
  public:
    std::string_view name() const override { return "failing"; }
    Result<void> build_sink(SinkBuildContext& context) override {
        // Leaves a usable sink behind and then returns an error, so a resolver that looked only at
        // context.sink would count this block as a third sink in OneSinkPerUsableBlock.
        context.sink =
            std::make_shared<QueueSink>(std::make_shared<ObservabilityQueue>(2), "failing",
                                        context.block, nullptr, QueueSink::Kinds{});
        return make_error("cannot open the log file");
    }
};

class SilentProvider : public ObservabilityProvider {
  public:
    std::string_view name() const override { return "silent"; }
    // Succeeds with context.sink untouched, so checking the result alone is not enough to know
    // that a sink exists.
    Result<void> build_sink(SinkBuildContext&) override { return {}; }
};

// Builds an entry without arguments whose block names the exporter and holds a marker, which
// drain_markers later reads to tell which block a message came from.
ServerConfigurationDirectiveEntry observability(std::string provider, std::string marker) {
    return entry({}, block({{"provider", {entry({str(std::move(provider))})}},
                            {"marker", {entry({str(std::move(marker))})}}}));
}

struct Fixture {
    std::shared_ptr<ObservabilityQueue> queue = std::make_shared<ObservabilityQueue>(64);
    core::TypedRegistries registries;

    Fixture() {
        // The factory captures a copy of the shared pointer rather than the fixture, so the
        // providers it makes keep the queue alive on their own.
        auto q = queue;
        core::register_provider<ObservabilityProviderRegistry>(
            registries, "mem", [q] { return std::make_shared<QueueProvider>(q); });
        core::register_provider<ObservabilityProviderRegistry>(
            registries, "failing", [] { return std::make_shared<FailingProvider>(); });
        core::register_provider<ObservabilityProviderRegistry>(
            registries, "silent", [] { return std::make_shared<SilentProvider>(); });
    }

    // Returns the markers in queue order and stops at the first empty receive, so it sees what was
    // queued before the call. A block without a marker gives "?"; a marker that is present must
    // have a string as its first argument.
    std::vector<std::string> drain_markers() {
        std::vector<std::string> out;
        while (auto m = queue->try_receive()) {
            const auto* e = m->block->block.find("marker");
            out.push_back(e ? *e->front().args.front().as_string() : "?");
            // The counter is global to the process, so it goes down by one per message taken; a
            // remainder would carry over into later tests.
            core::server_counters().queue_length.fetch_sub(1);
        }
        return out;
    }
};

core::ServerConfiguration config_with(core::ServerConfigurationBlock global) {
    core::ServerConfiguration config;
    config.global_config = std::make_shared<const ServerConfigurationBlock>(std::move(global));
    return config;
}

TEST(ResolveObservabilityBackends, OneSinkPerUsableBlock) {
    Fixture f;
    // Seven entries, five of them unusable: an unregistered name, a provider that fails, one that
    // builds no sink, a numeric provider name and an entry without a block. That leaves the first
    // and the last, and they must keep their order.
    auto config = config_with(block({{"observability",
                                      {observability("mem", "first"), observability("nobody", "x"),
                                       observability("failing", "x"), observability("silent", "x"),
                                       entry({}, block({{"provider", {entry({num(1)})}}})),
                                       entry({}), observability("mem", "second")}}}));
    auto emitter = resolve_observability_backends(f.registries, config);
    ASSERT_TRUE(emitter);
    ASSERT_EQ((*emitter)->sinks().size(), 2u) << "unusable blocks are skipped without an error";
    EXPECT_FALSE((*emitter)->sampler());

    SpanStartEvent span;
    span.key = "k";
    // One event reaches both sinks, so the shared queue then holds two messages.
    emit_event(*emitter, std::move(span));
    auto markers = f.drain_markers();
    EXPECT_EQ(markers, (std::vector<std::string>{"first", "second"}))
        << "two blocks naming one exporter: each message carries its own block";
}

TEST(ResolveObservabilityBackends, CarriesMetadataAndSampler) {
    Fixture f;
    auto cp = block({{"metadata", {entry({}, block({{"env", {entry({str("prod")})}}}))}}});
    auto config = config_with(block(
        {{"control_plane", {entry({}, cp)}}, {"observability", {observability("mem", "m")}}}));
    TraceSampler off;
    off.mode = TraceSamplingMode::AlwaysOff;
    auto emitter = resolve_observability_backends(f.registries, config, off);
    ASSERT_TRUE(emitter);
    emit_event(*emitter, SpanStartEvent{});  // sampled out
    // The always-off sampler drops the start event but lets the end event through, so the first
    // message received must be the SpanEnd and the queue must be empty after it.
    emit_event(*emitter, SpanEndEvent{});
    auto m = f.queue->try_receive();
    ASSERT_TRUE(m);
    core::server_counters().queue_length.fetch_sub(1);
    EXPECT_EQ(m->event->kind(), ObservabilityEventKind::SpanEnd);
    ASSERT_TRUE(m->control_plane);
    EXPECT_EQ(*m->control_plane, (ControlPlaneMetadata{{"env", "prod"}}));
    EXPECT_FALSE(f.queue->try_receive());

    // A control plane without metadata sends none along.
    auto bare = resolve_observability_backends(
        f.registries, config_with(block({{"control_plane", {entry({}, block({}))}},
                                         {"observability", {observability("mem", "m")}}})));
    ASSERT_TRUE(bare);
    emit_event(*bare, LogEvent{});
    m = f.queue->try_receive();
    ASSERT_TRUE(m);
    core::server_counters().queue_length.fetch_sub(1);
    // Expects a null pointer, not a pointer to an empty map, so readers of a message must check it
    // before use.
    EXPECT_EQ(m->control_plane, nullptr);
}

// Covers two ways to end up without sinks: no provider registry although console_log is
// configured, and a default configuration with all providers registered. Both still succeed and
// give an emitter, just one with an empty sink list.
TEST(ResolveObservabilityBackends, WithoutRegistryOrBlocksNoSinks) {
    core::TypedRegistries none;
    auto config = config_with(block({{"console_log", {entry({})}}}));
    auto emitter = resolve_observability_backends(none, config);
    ASSERT_TRUE(emitter);
    EXPECT_TRUE((*emitter)->sinks().empty());

    Fixture f;
    auto empty = resolve_observability_backends(f.registries, core::ServerConfiguration{});
    ASSERT_TRUE(empty);
    EXPECT_TRUE((*empty)->sinks().empty());
}

// Layers are passed from general to specific and the search runs from the last one backwards. A
// layer without a control_plane directive is passed over, so with global, host and plain the
// answer is "host".
TEST(ReadRequestControlPlane, MostSpecificLayerWins) {
    auto with_metadata = [](std::string value) {
        auto md = block({{"who", {entry({str(std::move(value))})}}});
        return std::make_shared<const ServerConfigurationBlock>(
            block({{"control_plane", {entry({}, block({{"metadata", {entry({}, md)}}}))}}}));
    };
    auto plain = std::make_shared<const ServerConfigurationBlock>(block({}));
    auto blockless =
        std::make_shared<const ServerConfigurationBlock>(block({{"control_plane", {entry({})}}}));

    auto cp = read_request_control_plane({with_metadata("global"), with_metadata("host"), plain});
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->metadata->at("who"), "host");

    // The last layer has a control_plane entry but no block. That counts as found, so the result
    // is empty and the global layer is not consulted.
    EXPECT_FALSE(read_request_control_plane({with_metadata("global"), blockless}))
        << "a block-less entry ends the search";
    EXPECT_FALSE(read_request_control_plane({plain, plain}));
    EXPECT_FALSE(read_request_control_plane({}));
}

}  // namespace
}  // namespace tarvex::observability
