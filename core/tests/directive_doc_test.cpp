/*
 * Checks how directive records are grouped under a parent and how the groups are written as JSON.
 * A record added with std::nullopt goes to the top level, which the JSON calls "default"; other
 * records go under the parent name they are given.
 */
#include "core/directive_doc.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace tarvex::core {
namespace {

TEST(DirectiveDocs, FilesRecordsByParentInOrderOfAddition) {
    DirectiveDocs docs;
    EXPECT_TRUE(docs.empty());
    add_directive_doc(
        docs, std::nullopt,
        {"runtime", "runtime { ... }", "Runtime settings.", std::nullopt, true, "global_runtime"});
    // The parent is the subblock_link of the runtime record above, not its name "runtime"; that
    // string alone ties the two together.
    add_directive_doc(docs, "global_runtime", {"io_uring", "io_uring [<bool>]", "a"});
    add_directive_doc(docs, std::nullopt,
                      {"tcp", "tcp { ... }", "TCP.", std::nullopt, true, "tcp"});
    add_directive_doc(docs, "global_runtime", {"cpu_affinity", "cpu_affinity <id>", "b"});
    add_directive_doc(docs, "tcp", {"backlog", "backlog <n>", "c"});
    add_directive_doc(docs, "tcp", {"backlog", "backlog <n>", "c"});

    // Six records fall under three parents: the top level, "global_runtime" and "tcp".
    ASSERT_EQ(docs.size(), 3u);
    const auto& top = docs.at(std::nullopt);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].name, "runtime");
    EXPECT_EQ(top[1].name, "tcp");
    // Looks up by string_view although the keys own their strings, so the map's comparison has to
    // accept both types.
    const auto& runtime = docs.find(std::optional<std::string_view>("global_runtime"))->second;
    ASSERT_EQ(runtime.size(), 2u);
    EXPECT_EQ(runtime[0].name, "io_uring");
    EXPECT_EQ(runtime[1].name, "cpu_affinity");
    // A record added twice is listed twice.
    EXPECT_EQ(docs.at(std::optional<std::string>("tcp")).size(), 2u);
}

TEST(DirectiveDocs, JsonKeepsKeyOrderAndPrintsAbsentValuesAsNull) {
    DirectiveDocs docs;
    add_directive_doc(docs, std::nullopt,
                      {"observability", "observability { ... }", "Exporters.", std::nullopt, false,
                       "observability"});
    add_directive_doc(
        docs, "http_cache",
        {"cache", "cache <zone>", "Caches \"responses\".", kHttpProtocols, false, std::nullopt});

    // Compared as text, so the order of keys, the escaped quotes and the explicit nulls all count.
    // A reader can rely on each key being present even when its value is absent.
    EXPECT_EQ(boost::json::serialize(directive_docs_to_json(docs)),
              R"({"default":[{"name":"observability","usage":"observability { ... }",)"
              R"("description":"Exporters.","applicable_protocols":null,"global_only":false,)"
              R"("subblock_link":"observability"}],)"
              R"("http_cache":[{"name":"cache","usage":"cache <zone>",)"
              R"("description":"Caches \"responses\".","applicable_protocols":["http"],)"
              R"("global_only":false,"subblock_link":null}]})");
}

}  // namespace
}  // namespace tarvex::core
