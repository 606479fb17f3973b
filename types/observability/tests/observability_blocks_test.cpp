/*
 * Checks how configuration directives are normalised into a list of observability blocks, and how
 * a control_plane block is read into metadata and span links. The shorthands log, error_log and
 * console_log become synthetic blocks with a provider of file or console, so they end up in the
 * same form as written observability blocks. The provider lookup takes in shorthands and host
 * blocks as well as the global block. Entries carry numbered positions, which let the tests trace
 * a collected block back to its source.
 */
#include "types/observability/observability_blocks.hpp"

#include <gtest/gtest.h>

#include "types/observability/control_plane.hpp"
#include "types/observability/tests/config_fixture.hpp"

namespace tarvex::observability {
namespace {

using namespace testing;

// Gives null if the directive is missing, has no entries or its first entry has no arguments.
// Tests that dereference the result directly rely on the directive being there.
const std::string* first_string(const ServerConfigurationBlock& b, std::string_view name) {
    const auto* e = b.find(name);
    if (e == nullptr || e->empty() || e->front().args.empty())
        return nullptr;
    return e->front().args.front().as_string();
}

TEST(ObservabilityBlocks, CollectsBlocksAndShorthandsInOrder) {
    auto otlp = block({{"provider", {entry({str("otlp")})}},
                       {"endpoint", {entry({str("http://127.0.0.1:4317")})}}});
    // Ten entries go in and eight blocks come out, since the two whose argument is false, at 2 and
    // 5, are dropped even when they have a block. The result is grouped as observability, log,
    // error_log, console_log, so index 2 is the entry at 4 and index 5 the one at 8.
    auto global = block({
        {"observability",
         {entry({}, otlp, at(1)), entry({boolean(false)}, otlp, at(2)), entry({}, {}, at(3))}},
        {"log",
         {entry({str("/var/log/access.log")}, {}, at(4)), entry({boolean(false)}, {}, at(5)),
          entry({}, block({{"format", {entry({str("json")})}}}), at(6)),
          entry({str("/a.log")},
                block({{"provider", {entry({str("console")})}},
                       {"access_log", {entry({str("/b.log")})}}}),
                at(7))}},
        {"error_log",
         {entry({ServerConfigurationValue::interpolated(
                    {core::InterpolationPart::literal("/logs/"),
                     core::InterpolationPart::variable("env.HOST")})},
                {}, at(8))}},
        {"console_log", {entry({}, {}, at(9)), entry({num(5)}, {}, at(10))}},
    });
    auto result = collect_observability_blocks(global);
    ASSERT_TRUE(result);
    const auto& blocks = *result;
    ASSERT_EQ(blocks.size(), 8u);

    EXPECT_EQ(*blocks[0]->provider(), "otlp");
    EXPECT_TRUE(blocks[0]->block.has("endpoint"));
    EXPECT_EQ(blocks[1]->provider(), nullptr) << "a block-less entry names no provider";
    EXPECT_EQ(blocks[1]->block.span, at(3));
    // The directives pointer is set even for an entry without a block, so it can be dereferenced
    // and is simply empty.
    EXPECT_TRUE(blocks[1]->block.directives->empty());

    EXPECT_EQ(*blocks[2]->provider(), "file");
    EXPECT_EQ(*first_string(blocks[2]->block, "access_log"), "/var/log/access.log");
    EXPECT_EQ(blocks[2]->block.span, at(4));
    // Synthetic directives and their arguments take the position of the shorthand entry, so a
    // message about them can point at a real place in the configuration.
    EXPECT_EQ(blocks[2]->block.find("provider")->front().span, at(4));
    EXPECT_EQ(blocks[2]->block.find("access_log")->front().args.front().span, at(4));

    EXPECT_EQ(*blocks[3]->provider(), "file");
    EXPECT_FALSE(blocks[3]->block.has("access_log")) << "no argument, no path";
    EXPECT_EQ(*first_string(blocks[3]->block, "format"), "json");
    // The two are the format from the entry's own block and the added provider.
    EXPECT_EQ(blocks[3]->block.directives->size(), 2u);

    EXPECT_EQ(*blocks[4]->provider(), "file") << "what the shorthand says wins";
    EXPECT_EQ(*first_string(blocks[4]->block, "access_log"), "/a.log");
    // The entry's own block said console and /b.log. Its provider is replaced, not appended to,
    // otherwise there would be two entries here.
    EXPECT_EQ(blocks[4]->block.find("provider")->size(), 1u);

    EXPECT_EQ(*blocks[5]->provider(), "file");
    // The value still contains the env.HOST variable, so collecting does not resolve it; whoever
    // uses the path must do that.
    const auto& path = blocks[5]->block.find("error_log")->front().args.front();
    EXPECT_TRUE(path.is_interpolated()) << "the argument is passed on unchanged";
    EXPECT_FALSE(blocks[5]->block.has("access_log"));

    EXPECT_EQ(*blocks[6]->provider(), "console");
    EXPECT_EQ(blocks[6]->block.directives->size(), 1u);
    EXPECT_EQ(*blocks[7]->provider(), "console");
    EXPECT_EQ(blocks[7]->block.directives->size(), 1u) << "a number is no path";

    // The source block is untouched by the synthetic directives.
    EXPECT_FALSE(global.find("log")->at(3).children->find("provider")->empty());
    EXPECT_EQ(*first_string(*global.find("log")->at(3).children, "provider"), "console");
}

TEST(ObservabilityBlocks, NothingConfiguredGivesNoBlocks) {
    auto result = collect_observability_blocks(block({{"other", {entry({str("x")})}}}));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
}

TEST(ObservabilityBlocks, ProviderInUseLooksIntoHostBlocks) {
    core::ServerConfiguration config;
    config.global_config =
        std::make_shared<const ServerConfigurationBlock>(block({{"console_log", {entry({})}}}));
    core::ServerConfigurationPort port;
    port.port = 8080;
    // The first host has an empty block, so the lookup for otlp succeeds only if it goes on to the
    // second host.
    port.hosts.push_back({{}, block({})});
    port.hosts.push_back(
        {{},
         block({{"observability", {entry({}, block({{"provider", {entry({str("otlp")})}}}))}}})});
    config.ports["http"].push_back(port);

    EXPECT_TRUE(observability_provider_in_use(config, "otlp"));
    // No block names console outright; the match comes from the console_log shorthand in the
    // global block.
    EXPECT_TRUE(observability_provider_in_use(config, "console"));
    EXPECT_FALSE(observability_provider_in_use(config, "file"));
    // Provider names are compared with case, so otlp in the configuration does not match OTLP.
    EXPECT_FALSE(observability_provider_in_use(config, "OTLP"));
}

TEST(ControlPlane, ReadsMetadataAndSpanLinks) {
    // Metadata keeps string values only, so replicas with the number 3 is missing from the result.
    auto metadata = block({{"env", {entry({str("production")})}}, {"replicas", {entry({num(3)})}}});
    // Of the attributes z, a and n, the numeric n is left out and the other two come back sorted
    // by name, as a and then z.
    auto link1 = block({{"trace_id", {entry({str("4bf92f3577b34da6a3ce929d0e0e4736")})}},
                        {"span_id", {entry({str("00f067aa0ba902b7")})}},
                        {"attributes",
                         {entry({}, block({{"z", {entry({str("last")})}},
                                           {"a", {entry({str("first")})}},
                                           {"n", {entry({num(1)})}}}))}}});
    // A trace_id of the wrong type leaves the field empty instead of discarding the link. As the
    // entry before this one has no block, link2 ends up at index 1.
    auto link2 = block({{"sampled", {entry({})}}, {"trace_id", {entry({num(5)})}}});
    auto link3 = block({{"sampled", {entry({boolean(false)})}}});
    auto link4 = block({{"sampled", {entry({str("yes")})}}});
    auto cp = block(
        {{"metadata", {entry({}, metadata)}},
         {"span_links",
          {entry({}, link1), entry({}), entry({}, link2), entry({}, link3), entry({}, link4)}}});
    auto config = read_control_plane(block({{"control_plane", {entry({}, cp)}}}));
    ASSERT_TRUE(config);
    EXPECT_EQ(*config->metadata, (ControlPlaneMetadata{{"env", "production"}}));
    ASSERT_EQ(config->span_links->size(), 4u) << "an entry without a block gives no link";
    const auto& links = *config->span_links;
    EXPECT_EQ(links[0].trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_EQ(links[0].span_id, "00f067aa0ba902b7");
    EXPECT_FALSE(links[0].sampled) << "no sampled directive";
    EXPECT_EQ(links[0].attributes,
              (std::vector<std::pair<std::string, std::string>>{{"a", "first"}, {"z", "last"}}));
    EXPECT_TRUE(links[1].sampled) << "sampled without an argument";
    EXPECT_EQ(links[1].trace_id, "");
    EXPECT_FALSE(links[2].sampled);
    EXPECT_TRUE(links[3].sampled) << "a non-boolean argument counts as true";
}

// A missing directive and an entry without a block both give no result, while an empty block gives
// one whose metadata and span links are set but empty. The presence of a result therefore does not
// mean there is metadata to send.
TEST(ControlPlane, AbsentOrEmpty) {
    EXPECT_FALSE(read_control_plane(block({})));
    EXPECT_FALSE(read_control_plane(block({{"control_plane", {entry({})}}})));
    auto config = read_control_plane(block({{"control_plane", {entry({}, block({}))}}}));
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->metadata->empty());
    EXPECT_TRUE(config->span_links->empty());
}

}  // namespace
}  // namespace tarvex::observability
