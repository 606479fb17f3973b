// Hot paths of every request: reading a directive through the request's configuration layers,
// and walking a prepared pipeline of stages.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/layered_configuration.hpp"
#include "core/stage.hpp"

namespace {

using namespace tarvex::core;
namespace asio = boost::asio;

// An entry with exactly one argument, which is why the root lookup below may call args.front()
// without checking for an empty list.
ServerConfigurationDirectiveEntry entry(std::string arg) {
    ServerConfigurationDirectiveEntry e;
    e.args.push_back(ServerConfigurationValue::string(std::move(arg)));
    return e;
}

// Global, host, location and condition layers, each with a dozen directives; "root" only in
// the outermost layer, so a lookup visits every layer.
LayeredConfiguration make_layers() {
    auto layers = std::make_shared<ConfigurationLayers>();
    for (int layer = 0; layer < 4; ++layer) {
        ServerConfigurationBlock block;
        for (int i = 0; i < 12; ++i) {
            block.directives_mut()["directive_" + std::to_string(layer) + "_" + std::to_string(i)]
                .push_back(entry("v"));
        }
        // Unlike the numbered directives, whose names differ from layer to layer, this one is in
        // all four layers under the same name, with one entry in each.
        block.directives_mut()["header"].push_back(entry("x-layer"));
        if (layer == 0) {
            block.directives_mut()["root"].push_back(entry("/srv/www"));
        }
        layers->push_back(std::make_shared<const ServerConfigurationBlock>(std::move(block)));
    }
    return LayeredConfiguration(layers);
}

// Times the longest lookup: the callback is asked about one block at a time and answers nullopt
// for those without "root". The configuration is built outside the loop, so its cost isn't
// counted.
void BM_LookupLayeredOutermost(benchmark::State& state) {
    const LayeredConfiguration configuration = make_layers();
    for (auto _ : state) {
        auto root = lookup_layered(configuration,
                                   [](const ServerConfigurationBlock& block)
                                       -> std::optional<const ServerConfigurationValue*> {
                                       const auto* entries = block.find("root");
                                       if (entries == nullptr || entries->empty()) {
                                           return std::nullopt;
                                       }
                                       // The last entry counts when a block has several. The
                                       // pointer leads into the block, which lives as long as the
                                       // configuration declared before the loop.
                                       return &entries->back().args.front();
                                   });
        benchmark::DoNotOptimize(root);
    }
}
BENCHMARK(BM_LookupLayeredOutermost);

// Visits the entries of every layer instead of stopping at a match; with one "header" in each of
// the four layers, a full walk counts 4.
void BM_ForEachDirectiveEntry(benchmark::State& state) {
    const LayeredConfiguration configuration = make_layers();
    for (auto _ : state) {
        std::size_t count = 0;
        for_each_directive_entry(configuration, "header",
                                 [&](const ServerConfigurationDirectiveEntry&) { ++count; });
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_ForEachDirectiveEntry);

struct BenchContext {
    std::uint64_t steps = 0;
};

// The smallest stage there is: it asks for no ordering, and its run() never waits, so what gets
// timed is the pipeline's own cost per stage.
class NoopStage final : public Stage<BenchContext> {
  public:
    std::string_view name() const override { return "noop"; }
    std::vector<StageConstraint> constraints() const override { return {}; }
    asio::awaitable<StageResult> run(BenchContext& context) override {
        ++context.steps;
        co_return StageControl::Continue;
    }
};

// One request through a pipeline of N stages that do nothing: forward and inverse pass.
void BM_RunPipelineNoop(benchmark::State& state) {
    std::vector<StagePtr<BenchContext>> stages;
    for (int i = 0; i < state.range(0); ++i) {
        stages.push_back(std::make_shared<NoopStage>());
    }
    // One loop and one context serve all iterations, so neither is built inside the timed part.
    asio::io_context io(1);
    BenchContext context;
    for (auto _ : state) {
        asio::co_spawn(io, run_pipeline(stages, context), asio::detached);
        // run() returns once it is out of work and leaves the io_context stopped. Without the
        // restart, the next iteration's run() would return at once and its pipeline would never be
        // walked.
        io.restart();
        io.run();
    }
    benchmark::DoNotOptimize(context.steps);
    // One item is a whole pipeline, not a stage, so the rates for 1, 8 and 24 stages compare as
    // requests per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunPipelineNoop)->Arg(1)->Arg(8)->Arg(24);

}  // namespace
