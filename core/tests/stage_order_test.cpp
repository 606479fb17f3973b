/*
 * Checks the order in which pipeline stages are placed. The helper turns short specs into ordering
 * items, calls order_stages and maps the returned positions back to names, so that the tests can
 * compare plain lists. The expected lists follow one rule: among the stages whose predecessors are
 * all placed, the greatest name goes next. Duplicate names, repeated edges and cycles have tests
 * of their own.
 */
#include <gtest/gtest.h>

#include "core/stage.hpp"

namespace tarvex::core {
namespace {

struct Spec {
    std::string name;
    std::vector<StageConstraint> constraints;
};

// An ordering error is passed on unchanged, so callers can check its message.
Result<std::vector<std::string>> order(const std::vector<Spec>& specs) {
    std::vector<StageOrderingItem> items;
    for (const auto& stage : specs) {
        items.push_back({stage.name, stage.constraints});
    }
    auto positions = order_stages(std::span<const StageOrderingItem>(items));
    if (!positions) {
        return tl::unexpected(positions.error());
    }
    std::vector<std::string> names;
    for (std::size_t p : *positions) {
        // Positions index into `specs`. A stage named like the one directly before it is marked
        // "#2", which tells the two apart in the result; duplicates that are not neighbours get no
        // mark.
        names.push_back(specs[p].name + (p > 0 && specs[p].name == specs[p - 1].name ? "#2" : ""));
    }
    return names;
}

using C = StageConstraint;
using Names = std::vector<std::string>;

TEST(OrderStages, OrdersByConstraintsThenGreatestNameFirst) {
    struct Case {
        const char* what;
        std::vector<Spec> specs;
        Names expected;
    };
    // In the row about a freed stage, x and w are ready at first and x is greater. Placing x frees
    // y, which then beats w although w was ready earlier. In the byte row, 0xC3 ranks above 'z'
    // (0x7A), which a signed comparison would reverse.
    const Case cases[] = {
        {"empty", {}, {}},
        {"no constraints: names descending",
         {{"cache", {}}, {"trace_id", {}}, {"rewrite", {}}, {"headers", {}}},
         {"trace_id", "rewrite", "headers", "cache"}},
        {"a prefix sorts before its extension", {{"ab", {}}, {"abc", {}}}, {"abc", "ab"}},
        {"bytes compare unsigned", {{"z", {}}, {"\xc3\xa9", {}}}, {"\xc3\xa9", "z"}},
        {"constraints beat the name", {{"a", {C::before("b")}}, {"b", {}}}, {"a", "b"}},
        {"after", {{"z", {C::after("a")}}, {"a", {}}}, {"a", "z"}},
        {"unknown names are ignored",
         {{"a", {C::before("nobody"), C::after("ghost")}}, {"b", {}}},
         {"b", "a"}},
        {"chain through a stage",
         {{"a", {C::before("m")}}, {"m", {C::before("b")}}, {"b", {}}, {"z", {}}},
         {"z", "a", "m", "b"}},
        {"a freed stage competes by name with the ready ones",
         {{"x", {C::before("y")}}, {"y", {}}, {"w", {}}},
         {"x", "y", "w"}},
        {"one later stage among several",
         {{"trace_id", {C::after("rewrite"), C::before("cache"), C::before("reverse_proxy")}},
          {"rewrite", {}},
          {"cache", {}},
          {"reverse_proxy", {}},
          {"headers", {}}},
         {"rewrite", "trace_id", "reverse_proxy", "headers", "cache"}},
    };
    for (const auto& c : cases) {
        auto result = order(c.specs);
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(*result, c.expected) << c.what;
    }
}

TEST(OrderStages, AnEdgeStatedTwiceCountsOnce) {
    // a Before b and b After a are one edge: b is ready as soon as a is placed. Were the edge
    // counted twice, b would never become ready and the order would report a cycle.
    auto result = order({{"a", {C::before("b"), C::before("b")}}, {"b", {C::after("a")}}});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, (Names{"a", "b"}));
}

TEST(OrderStages, DuplicateNamesBindToTheLaterEntry) {
    // Both "dup" entries are placed; "first" must run after the later one only.
    auto result = order({{"dup", {}}, {"dup", {}}, {"first", {C::after("dup")}}});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 3u);
    // A name that is not found gives the size of the list, here 3, and not an error.
    auto pos = [&](const std::string& name) {
        return std::find(result->begin(), result->end(), name) - result->begin();
    };
    EXPECT_LT(pos("dup#2"), pos("first"));

    // The earlier entry is unconstrained, so it is placed first: its name is the greatest.
    auto second = order({{"dup", {}}, {"dup", {}}, {"aaa", {C::before("dup")}}});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->front(), "dup");
    // "aaa" precedes the later entry only. The first "dup" and "aaa" are ready, "dup" is greater,
    // and "dup#2" has to wait until "aaa" is placed.
    EXPECT_EQ(*second, (Names{"dup", "aaa", "dup#2"}));
}

// Covers a stage that follows itself, a pair and a ring of three. The last case also has a stage
// outside the ring: that one could be placed, yet the whole order must fail.
TEST(OrderStages, CyclesGiveTheCycleMessage) {
    const std::vector<std::vector<Spec>> cycles = {
        {{"self", {C::after("self")}}},
        {{"a", {C::before("b")}}, {"b", {C::before("a")}}},
        {{"a", {C::after("c")}}, {"b", {C::after("a")}}, {"c", {C::after("b")}}, {"free", {}}},
    };
    for (const auto& specs : cycles) {
        auto result = order(specs);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "Cycle detected in pipeline stages. This may be caused by a constraints "
                  "conflict between two or more stages. Try compiling Tarvex with some "
                  "conflicting modules disabled.");
    }
}

}  // namespace
}  // namespace tarvex::core
