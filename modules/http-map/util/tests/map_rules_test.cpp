#include <gtest/gtest.h>

#include "modules/http-map/util/map_rules.hpp"
#include "tests/support/stage_fixture.hpp"

namespace tarvex::http_map {
namespace {

using testing::parse_layer;

// The value the host block's first map gives for a source variable `v` holding `value`.
std::string map_value(std::string_view rules, std::optional<std::string> value) {
    auto block = parse_layer("map v out {\n" + std::string(rules) + "\n}");
    auto definition = build_map_definition(block->find("map")->front());
    EXPECT_TRUE(definition);
    http::HttpContext context;
    if (value) {
        context.variables.emplace("v", *value);
    }
    std::string out;
    definition->evaluate(context, out);
    return out;
}

TEST(WildcardToRegex, EscapesTheSpecialCharactersAndTurnsStarsIntoRuns) {
    EXPECT_EQ(wildcard_to_regex("/img/a.png"), std::nullopt);
    EXPECT_EQ(wildcard_to_regex("*"), "^.*$");
    EXPECT_EQ(wildcard_to_regex("/img/*.png"), "^/img/.*\\.png$");
    EXPECT_EQ(wildcard_to_regex("$()+.?[\\]^{|}*"), "^\\$\\(\\)\\+\\.\\?\\[\\\\\\]\\^\\{\\|\\}.*$");
    EXPECT_EQ(wildcard_to_regex("é*-"), "^é.*-$");
}

TEST(ExpandCaptures, ReferencesByNumberOnly) {
    auto regex = http::CompiledRegex::compile("^/user/(\\d+)/(\\w+)(/x)?$");
    ASSERT_TRUE(regex);
    http::RegexMatch match;
    ASSERT_TRUE((*regex)->search("/user/42/bob", match));
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"id=$1 name=$2", "id=42 name=bob"},
        {"$0", "/user/42/bob"},
        {"$01$002", "42bob"},
        {"$3", "$3"},  // took no part
        {"$4", "$4"},  // no such group
        {"$99999999999999999999999", "$99999999999999999999999"},
        {"$$1", "$42"},
        {"${1}", "${1}"},
        {"$name", "$name"},
        {"cost$", "cost$"},
        {"", ""},
    };
    for (const auto& [result, expected] : cases) {
        std::string out;
        expand_captures(out, result, match);
        EXPECT_EQ(out, expected) << result;
    }
}

TEST(MapRules, ExactThenWildcardThenRegexThenDefault) {
    struct Case {
        std::string_view rules;
        std::optional<std::string> value;
        std::string_view expected;
    } cases[] = {
        {"default d", "anything", "d"},
        {"", "anything", ""},
        {"exact /a x\n exact /a y", "/a", "x"},
        {"exact /A x", "/a", ""},
        {"regex ^/a$ x {\n case_insensitive\n}", "/A", "x"},
        {"regex ^/a$ x {\n case_insensitive false\n}", "/A", ""},
        {"regex ^/a.* r\n exact /a* w\n exact /ab e", "/ab", "e"},
        {"regex ^/a.* r\n exact /a* w", "/ab", "w"},
        {"exact /img/* short\n exact /img/*.png long", "/img/a.png", "long"},
        {"exact /a* first\n exact /*b second", "/ab", "first"},
        {"exact a.b* w\n default no", "axb", "no"},
        {"exact * any", "", "any"},
        {"exact * any\n default no", "a\nb", "no"},
        {"exact * any", std::nullopt, "any"},
        {"regex \"^/user/(\\\\d+)/(\\\\w+)$\" \"id=$1 name=$2\"", "/user/42/bob", "id=42 name=bob"},
        {"regex b first\n regex a second", "ab", "first"},
        {"regex \"(\" broken\n regex a works", "a", "works"},
        {"regex A ci {\n case_insensitive\n}\n regex a cs\n regex x other", "a", "ci"},
        {"regex ^$ empty", std::nullopt, "empty"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map_value(c.rules, c.value), c.expected)
            << c.rules << " / " << c.value.value_or("(unset)");
    }
}

TEST(MapRules, UnusableEntriesAreSkipped) {
    for (std::string_view config :
         {"map a \"{{b}}\" {\n}", "map a {\n}", "map a b c {\n}", "map 5 b {\n}", "map a b"}) {
        auto block = parse_layer(config);
        EXPECT_FALSE(build_map_definition(block->find("map")->front())) << config;
    }
}

// A layer list made for one request (an error configuration) reuses what earlier lists with
// the same blocks built, regular-expression sets included.
TEST(MapDefinitions, BlocksAreBuiltOncePerBlock) {
    auto host = parse_layer("map a b {\n regex x y\n regex z w\n}");
    auto inner = parse_layer("map c d {\n default e\n}");
    auto list = [&](bool with_inner) {
        core::ConfigurationLayers layers{host};
        if (with_inner) {
            layers.push_back(inner);
        }
        return core::LayeredConfiguration(
            std::make_shared<const core::ConfigurationLayers>(std::move(layers)));
    };
    MapDefinitions first = MapDefinitions::derive(list(false));
    MapDefinitions second = MapDefinitions::derive(list(true));
    ASSERT_EQ(first.maps.size(), 1u);
    ASSERT_EQ(second.maps.size(), 2u);
    EXPECT_EQ(second.maps[0]->destination, "d");
    EXPECT_EQ(second.maps[1], first.maps[0]);
    EXPECT_TRUE(first.maps[0]->regex_set.usable());
}

}  // namespace
}  // namespace tarvex::http_map
