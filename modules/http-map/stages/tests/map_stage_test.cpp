/*
 * Runs the map stage on small configurations and checks the variables and span attributes it
 * leaves behind. Constructing a MapRun does all the work: it parses the text into layers, presets
 * the variables, attaches a sink and runs the stage once. The tests then only query the finished
 * context.
 */
#include <gtest/gtest.h>

#include "modules/http-map/stages/map_stage.hpp"
#include "tests/support/stage_fixture.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_map {
namespace {

namespace obs = observability;

using testing::SpanSink;

struct MapRun {
    http::HttpContext context;
    explicit MapRun(std::string_view config, http::RequestVariables before = {}) {
        context.configuration = testing::host_and_location_layers(config);
        context.variables = std::move(before);
        context.emitter = std::make_shared<const obs::ObservabilityEmitter>(
            std::vector<std::shared_ptr<obs::ObservabilitySink>>{std::make_shared<SpanSink>()},
            std::nullopt);
        MapStage stage;
        auto result = stage.run_now(context);
        // Three levels are unwrapped in turn: that the stage answered synchronously, that its
        // result is not an error, and that the control is Continue.
        EXPECT_TRUE(result && *result && **result == core::StageControl::Continue);
    }
    std::string var(std::string_view name) const {
        auto it = context.variables.find(name);
        // The marker separates a variable that was not written from one written as an empty
        // string.
        return it == context.variables.end() ? "(unset)" : it->second;
    }
    // Returns null both when no attributes were recorded at all and when this name is missing.
    const http::RequestAttributeValue* attribute(std::string_view name) const {
        const auto* attributes = context.extensions.get<http::RequestAttributes>();
        if (attributes == nullptr || attributes->count(name) == 0) {
            return nullptr;
        }
        return &attributes->at(name);
    }
};

TEST(MapStage, TheLaterWriteOfADestinationStays) {
    MapRun same_block("map x d {\n default first\n}\nmap x d {\n default second\n}");
    EXPECT_EQ(same_block.var("d"), "second");

    // The host's map is applied after the location's, so "host" overwrites "location".
    MapRun layered(
        "map x d {\n default host\n}\nlocation /l {\n map x d {\n default location\n}\n}");
    EXPECT_EQ(layered.var("d"), "host");
}

TEST(MapStage, EveryValueIsComputedBeforeAnyWrite) {
    MapRun run("map a b {\n exact old from-a\n default none\n}\nmap x a {\n default new\n}",
               {{"a", "old"}});
    EXPECT_EQ(run.var("a"), "new");
    EXPECT_EQ(run.var("b"), "from-a");

    // With the order swapped, `a` is written first, yet `b` must still be computed from the old
    // value.
    MapRun reverse("map x a {\n default new\n}\nmap a b {\n exact old from-a\n default none\n}",
                   {{"a", "old"}});
    EXPECT_EQ(reverse.var("b"), "from-a");
}

TEST(MapStage, InterpolatedSourcesAndDefaults) {
    // The source renders to "1-2" and hits the exact rule. An unknown variable in a default stays
    // as its literal placeholder.
    MapRun run(
        "map \"{{a}}-{{b}}\" d {\n exact \"1-2\" both\n}\n"
        "map a e {\n default \"got {{b}}\"\n}\nmap a f {\n default \"{{missing}}\"\n}",
        {{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(run.var("d"), "both");
    EXPECT_EQ(run.var("e"), "got 2");
    EXPECT_EQ(run.var("f"), "{{missing}}");
}

TEST(MapStage, Attributes) {
    // An empty map still counts: it writes an empty string and is reported as an edit.
    MapRun run("map a d {\n}\nmap a e {\n}");
    EXPECT_EQ(run.var("d"), "");
    ASSERT_NE(run.attribute("tarvex.map.variable"), nullptr);
    EXPECT_EQ(std::get<std::string>(*run.attribute("tarvex.map.variable")), "e");
    EXPECT_TRUE(std::get<bool>(*run.attribute("tarvex.map.edited")));

    // Neither entry yields a definition, the first for its interpolated destination and the second
    // for its missing block, so `edited` is false and no variable is named.
    MapRun skipped("map a \"{{d}}\" {\n}\nmap a b");
    EXPECT_EQ(skipped.attribute("tarvex.map.variable"), nullptr);
    ASSERT_NE(skipped.attribute("tarvex.map.edited"), nullptr);
    EXPECT_FALSE(std::get<bool>(*skipped.attribute("tarvex.map.edited")));
}

}  // namespace
}  // namespace tarvex::http_map
