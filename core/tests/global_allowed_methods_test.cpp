/*
 * Checks how the allowed-methods value is found through stacked configuration layers. methods
 * builds one option entry, layer wraps such entries in an http directive, and lookup runs the
 * search over a stack and returns the text. Layers are listed from the least to the most specific,
 * so the search has to start at the end of the list.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/allowed_methods.hpp"
#include "core/layered_configuration.hpp"

namespace tarvex::core {
namespace {

using Value = ServerConfigurationValue;
using Entry = ServerConfigurationDirectiveEntry;

// Each string becomes one argument, so "GET, HEAD" is a single argument with a comma in it. An
// empty list gives an entry without arguments.
Entry methods(std::vector<std::string> args) {
    Entry entry;
    for (auto& arg : args)
        entry.args.push_back(Value::string(std::move(arg)));
    return entry;
}

// A layer whose `http` directive has the given entries; an entry is either a block with the
// given `options_allowed_methods` entries or, for std::nullopt, written without a block.
std::shared_ptr<const ServerConfigurationBlock> layer(
    std::vector<std::optional<std::vector<Entry>>> http_entries) {
    ServerConfigurationBlock block;
    auto& http = block.directives_mut()["http"];
    for (auto& entries : http_entries) {
        Entry entry;
        if (entries) {
            // The children must exist before they can be filled; left unset, they stand for an
            // entry written without a block.
            entry.children.emplace();
            auto& list = entry.children->directives_mut()["options_allowed_methods"];
            // An empty list still enters the option's name, with nothing under it, and the lookup
            // has to treat that as no answer.
            list = std::move(*entries);
        }
        http.push_back(std::move(entry));
    }
    return std::make_shared<const ServerConfigurationBlock>(std::move(block));
}

// Returns a copy of the text, because the value found lives in the layers, which may go away with
// the local configuration.
std::optional<std::string> lookup(
    std::vector<std::shared_ptr<const ServerConfigurationBlock>> layers) {
    LayeredConfiguration configuration(
        std::make_shared<const ConfigurationLayers>(std::move(layers)));
    auto found = lookup_layered(configuration, lookup_options_allowed_methods);
    if (!found)
        return std::nullopt;
    return *found->get().as_string();
}

TEST(OptionsAllowedMethods, TakesTheMostSpecificLayerThatAnswers) {
    const auto none = std::make_shared<const ServerConfigurationBlock>();
    const auto global = layer({std::vector<Entry>{methods({"GET, HEAD"})}});
    struct Case {
        const char* label;
        std::shared_ptr<const ServerConfigurationBlock> host;
        std::optional<std::string> expected;
    };
    // Within a layer only the last http entry and the last option entry count. If that one gives
    // nothing, the search moves on to the global layer and does not go back to an earlier entry:
    // POST followed by an entry without a block ends in "GET, HEAD".
    const std::vector<Case> cases{
        {"host without http", none, "GET, HEAD"},
        {"host answers first", layer({std::vector<Entry>{methods({"GET, POST"})}}), "GET, POST"},
        {"only the first argument counts", layer({std::vector<Entry>{methods({"PUT", "DELETE"})}}),
         "PUT"},
        {"the last entry wins", layer({std::vector<Entry>{methods({"A"}), methods({"B"})}}), "B"},
        {"last http entry without block falls through",
         layer({std::vector<Entry>{methods({"POST"})}, std::nullopt}), "GET, HEAD"},
        {"last methods entry without arguments falls through",
         layer({std::vector<Entry>{methods({"POST"}), methods({})}}), "GET, HEAD"},
        {"http block without the option falls through", layer({std::vector<Entry>{}}), "GET, HEAD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(lookup({global, c.host}), c.expected);
    }
    EXPECT_EQ(lookup({none, none}), std::nullopt);
}

TEST(OptionsAllowedMethods, HandsBackTheConfiguredValueItself) {
    auto host = layer({std::vector<Entry>{methods({"GET"})}});
    auto found = lookup_options_allowed_methods(*host);
    ASSERT_TRUE(found);
    // Compares addresses, not text: the lookup hands out a reference into the block, so the block
    // has to outlive the result.
    EXPECT_EQ(
        &found->get(),
        &host->find("http")->back().children->find("options_allowed_methods")->back().args[0]);
}

}  // namespace
}  // namespace tarvex::core
