/*
 * Builds lists of small configuration blocks and checks how lookups walk them: from the last
 * layer, the innermost, towards layer 0, the outermost, or through two ranges when bounds are
 * given. numbered_layers names its values after the layer's index, so the strings that come back
 * show which layers were visited and in what order. Later tests check that settings derived from a
 * list are cached by that list and its bounds, and that searches in one block reach child blocks
 * and source spans.
 */
#include "core/layered_configuration.hpp"

#include <gtest/gtest.h>

namespace tarvex::core {
namespace {

// Gives the entry exactly one string argument, which visit_order and the probes rely on when they
// read args[0] unchecked.
ServerConfigurationDirectiveEntry entry(std::string arg,
                                        std::optional<ServerConfigurationSpan> span = {}) {
    ServerConfigurationDirectiveEntry e;
    e.args.push_back(ServerConfigurationValue::string(std::move(arg)));
    e.span = std::move(span);
    return e;
}

// n layers, layer i having the directive "layer" with argument "i" and "only_<i>".
std::shared_ptr<const ConfigurationLayers> numbered_layers(std::size_t n) {
    auto layers = std::make_shared<ConfigurationLayers>();
    for (std::size_t i = 0; i < n; ++i) {
        ServerConfigurationBlock block;
        // Every layer answers to "layer", so a lookup shows the order, while "only_<i>" shows
        // whether layer i was reached at all.
        block.directives_mut()["layer"].push_back(entry(std::to_string(i)));
        block.directives_mut()["only_" + std::to_string(i)].push_back(entry(std::to_string(i)));
        layers->push_back(std::make_shared<const ServerConfigurationBlock>(std::move(block)));
    }
    return layers;
}

std::vector<std::string> visit_order(const LayeredConfiguration& configuration) {
    std::vector<std::string> order;
    for (const auto* e : collect_directive_entries(configuration, "layer")) {
        order.push_back(*e->args[0].as_string());
    }
    return order;
}

TEST(LayeredConfiguration, LookupOrderFollowsInnerBoundAndOuterCount) {
    struct Case {
        std::size_t layers, inner_bound, outer_count;
        std::vector<std::string> order;
    };
    // A bound b above 0 visits the innermost layer down to index b - 1, then an outer count c
    // visits index c - 1 down to 0. With 4 layers, bound 3 and count 1 that is 3 and 2, then 0.
    // With bound 6 the first range is empty and count 9 is cut to the 4 layers there are.
    const Case cases[] = {
        {0, 0, 0, {}},
        {4, 0, 0, {"3", "2", "1", "0"}},
        {4, 0, 3, {"3", "2", "1", "0"}},       // outer count unused without an inner bound
        {4, 1, 0, {"3", "2", "1", "0"}},       // down to layer 0, then nothing
        {4, 3, 1, {"3", "2", "0"}},            // layer 1 skipped
        {4, 4, 2, {"3", "1", "0"}},            // layer 2 skipped
        {4, 3, 3, {"3", "2", "2", "1", "0"}},  // layer 2 visited in both phases
        {4, 4, 4, {"3", "3", "2", "1", "0"}},
        {4, 6, 9, {"3", "2", "1", "0"}},  // bounds beyond the layers visit what exists
    };
    for (const auto& c : cases) {
        LayeredConfiguration configuration(numbered_layers(c.layers), c.inner_bound, c.outer_count);
        EXPECT_EQ(visit_order(configuration), c.order)
            << c.layers << " layers, bound " << c.inner_bound << ", count " << c.outer_count;
    }
}

TEST(LayeredConfiguration, FirstLayerThatAnswersWins) {
    LayeredConfiguration configuration(numbered_layers(3));
    // The returned lambda holds only a string_view, so the name must outlive it, as the literals
    // below do. An empty result sends the lookup on to the next layer.
    auto probe = [](std::string_view name) {
        return [name](const ServerConfigurationBlock& block) -> std::optional<std::string> {
            const auto* entries = block.find(name);
            if (entries == nullptr) {
                return std::nullopt;
            }
            return *entries->back().args[0].as_string();
        };
    };
    EXPECT_EQ(lookup_layered(configuration, probe("layer")), "2");
    EXPECT_EQ(lookup_layered(configuration, probe("only_0")), "0");
    EXPECT_EQ(lookup_layered(configuration, probe("missing")), std::nullopt);

    // Skipped layers do not answer.
    LayeredConfiguration narrowed(numbered_layers(4), 3, 1);
    // Bound 3 visits layers 3 and 2 and count 1 visits layer 0, so "only_1" is not found although
    // layer 1 has it.
    EXPECT_EQ(lookup_layered(narrowed, probe("only_1")), std::nullopt);
    EXPECT_EQ(lookup_layered(narrowed, probe("only_0")), "0");
}

TEST(LayeredConfiguration, WithLayerLeavesTheSharedListAlone) {
    LayeredConfiguration base(numbered_layers(2));
    auto extra = std::make_shared<ServerConfigurationBlock>();
    extra->directives_mut()["layer"].push_back(entry("x"));
    // The added layer becomes the innermost of the returned configuration, so "x" comes first.
    LayeredConfiguration inner = base.with_layer(extra);
    EXPECT_EQ(base.layers().size(), 2u);
    EXPECT_EQ(visit_order(inner), (std::vector<std::string>{"x", "1", "0"}));
    EXPECT_TRUE(visit_order(LayeredConfiguration()).empty());
}

TEST(LayeredSettingsCache, DerivesOncePerListAndBounds) {
    LayeredSettingsCache<std::string> cache;
    int derived = 0;
    // Counts its calls, so derived tells a cached answer from a fresh one. The text joins the
    // innermost value and the number of visits: 3 layers without bounds give "2/3".
    auto innermost = [&](const LayeredConfiguration& configuration) {
        ++derived;
        const auto order = visit_order(configuration);
        return order.empty() ? std::string() : order.front() + "/" + std::to_string(order.size());
    };
    const auto layers = numbered_layers(3);
    EXPECT_EQ(*cache.get(LayeredConfiguration(layers), innermost), "2/3");
    EXPECT_EQ(*cache.get(LayeredConfiguration(layers), innermost), "2/3");
    EXPECT_EQ(derived, 1);
    // Other bounds are another configuration.
    EXPECT_EQ(*cache.get(LayeredConfiguration(layers, 3, 1), innermost), "2/2");
    EXPECT_EQ(derived, 2);
    // The settings for the other bounds must not have displaced these, so nothing is derived
    // again.
    EXPECT_EQ(*cache.get(LayeredConfiguration(layers), innermost), "2/3");
    EXPECT_EQ(derived, 2);
    // An equal but distinct list is derived again.
    EXPECT_EQ(*cache.get(LayeredConfiguration(numbered_layers(3)), innermost), "2/3");
    EXPECT_EQ(derived, 3);
}

TEST(LayeredSettingsCache, ListGoneAndReplacedNeverAnswersTheOldSettings) {
    LayeredSettingsCache<std::string, 1> cache;  // one slot: every list lands in it
    auto innermost = [](const LayeredConfiguration& configuration) {
        return visit_order(configuration).front();
    };
    // A new list is likely to get the memory of one just freed: a list of one layer, where a
    // stale answer would name the innermost of two.
    for (int round = 0; round < 20; ++round) {
        // The old list has 2 layers and answers "1". Even rounds then ask with a single layer,
        // where the right answer is "0". Odd rounds expect "1" both times, but follow a round
        // whose last answer was "0".
        auto first = numbered_layers(2);
        EXPECT_EQ(*cache.get(LayeredConfiguration(first), innermost), "1");
        // Drops the test's own reference, so the list's memory can be reused unless something else
        // still holds it.
        first.reset();
        EXPECT_EQ(*cache.get(LayeredConfiguration(numbered_layers(round % 2 ? 2 : 1)), innermost),
                  round % 2 ? "1" : "0");
    }
}

TEST(CollectDirectiveEntries, ReferencesEntriesInStoredOrder) {
    // Layers are pushed outermost first. The walk takes the inner layer's "c" before the outer
    // entries, but inside a layer the entries keep the order they were added in: "a", then "b".
    auto layers = std::make_shared<ConfigurationLayers>();
    ServerConfigurationBlock outer;
    outer.directives_mut()["header"].push_back(entry("a"));
    outer.directives_mut()["header"].push_back(entry("b"));
    ServerConfigurationBlock inner;
    inner.directives_mut()["header"].push_back(entry("c"));
    layers->push_back(std::make_shared<const ServerConfigurationBlock>(outer));
    layers->push_back(std::make_shared<const ServerConfigurationBlock>(inner));
    LayeredConfiguration configuration(layers);

    auto entries = collect_directive_entries(configuration, "header");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(*entries[0]->args[0].as_string(), "c");
    EXPECT_EQ(*entries[1]->args[0].as_string(), "a");
    EXPECT_EQ(*entries[2]->args[0].as_string(), "b");
    // No copies: the pointers are the layers' own entries.
    EXPECT_EQ(entries[0], &layers->at(1)->find("header")->at(0));
}

TEST(BlockHasDirective, SearchesChildBlocksAtAnyDepth) {
    // Built from the inside out, each block filled before it becomes an entry's children: location
    // holds if, which holds rewrite.
    ServerConfigurationBlock deepest;
    deepest.directives_mut()["rewrite"].push_back(entry("/a"));
    ServerConfigurationDirectiveEntry inner_if = entry("cond");
    inner_if.children = deepest;
    ServerConfigurationBlock middle;
    middle.directives_mut()["if"].push_back(inner_if);
    ServerConfigurationDirectiveEntry location = entry("/");
    location.children = middle;
    ServerConfigurationBlock block;
    block.directives_mut()["root"].push_back(entry("/srv"));
    // This location has no children, so "if" and "rewrite" are found only when the search goes on
    // to the second entry of the same name.
    block.directives_mut()["location"].push_back(entry("/x"));
    block.directives_mut()["location"].push_back(location);

    EXPECT_TRUE(block_has_directive(block, "root"));
    EXPECT_TRUE(block_has_directive(block, "if"));
    EXPECT_TRUE(block_has_directive(block, "rewrite"));
    EXPECT_FALSE(block_has_directive(block, "cache"));
    EXPECT_FALSE(block_has_directive(ServerConfigurationBlock{}, "root"));
}

TEST(DirectiveSpan, EntrySpanThenFirstArgumentSpan) {
    const ServerConfigurationSpan entry_span{4, 1, "a.conf"};
    const ServerConfigurationSpan arg_span{4, 8, "a.conf"};
    ServerConfigurationBlock block;
    block.directives_mut()["with_span"].push_back(entry("x", entry_span));
    auto arg_only = entry("y");
    arg_only.args[0].span = arg_span;
    block.directives_mut()["arg_span"].push_back(arg_only);
    block.directives_mut()["arg_span"].push_back(entry("z", entry_span));  // only the first counts
    block.directives_mut()["no_span"].push_back(entry("w"));
    // An entry without arguments must give no span rather than have args[0] read.
    block.directives_mut()["no_args"].push_back(ServerConfigurationDirectiveEntry{});

    EXPECT_EQ(directive_span(block, "with_span"), entry_span);
    EXPECT_EQ(directive_span(block, "arg_span"), arg_span);
    EXPECT_EQ(directive_span(block, "no_span"), std::nullopt);
    EXPECT_EQ(directive_span(block, "no_args"), std::nullopt);
    EXPECT_EQ(directive_span(block, "missing"), std::nullopt);
    EXPECT_EQ(directive_entry_span(arg_only), arg_span);
}

}  // namespace
}  // namespace tarvex::core
