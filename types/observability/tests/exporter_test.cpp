#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvex::observability
