/*
 * Checks that configuration data behaves as plain values: a copied block shares its directives
 * until one side writes, ports are listed in byte order, and each value constructor reports its
 * own kind.
 */
#include "core/server_configuration.hpp"

#include <gtest/gtest.h>

namespace tarvex::core {
namespace {

ServerConfigurationDirectiveEntry entry(std::string arg) {
    ServerConfigurationDirectiveEntry e;
    e.args.push_back(ServerConfigurationValue::string(std::move(arg)));
    return e;
}

TEST(ServerConfigurationBlock, CopiesShareDirectivesUntilOneChanges) {
    auto original = std::make_unique<ServerConfigurationBlock>();
    original->directives_mut()["root"].push_back(entry("/srv"));
    ServerConfigurationBlock copy = *original;
    EXPECT_EQ(copy.directives.get(), original->directives.get());

    // Asking for write access detaches the copy first: it keeps "/srv" and gains "/other", while
    // the original still has one entry.
    copy.directives_mut()["root"].push_back(entry("/other"));
    EXPECT_NE(copy.directives.get(), original->directives.get());
    EXPECT_EQ(original->find("root")->size(), 1u);
    EXPECT_EQ(copy.find("root")->size(), 2u);

    // With the original gone, the copy must still hold the entry it once shared.
    original.reset();
    EXPECT_EQ(copy.find("root")->at(0).args[0], ServerConfigurationValue::string("/srv"));
}

TEST(ServerConfiguration, ProtocolKeysSortByBytes) {
    ServerConfiguration config;
    // Indexing is enough to create an entry. 'Z' is 0x5A and 'a' is 0x61, so "Zed" comes first,
    // and "http" precedes its extension "https".
    for (const char* key : {"https", "http", "Zed", "a"}) config.ports[key];
    std::vector<std::string> keys;
    for (auto& [k, v] : config.ports) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"Zed", "a", "http", "https"}));
}

TEST(ServerConfigurationValue, VariantOrderIsStable) {
    EXPECT_EQ(ServerConfigurationValue::string("x").kind(), ServerConfigurationValue::Kind::String);
    EXPECT_EQ(ServerConfigurationValue::number(1).kind(), ServerConfigurationValue::Kind::Number);
    EXPECT_EQ(ServerConfigurationValue::floating(1.5).kind(), ServerConfigurationValue::Kind::Float);
    EXPECT_EQ(ServerConfigurationValue::boolean(true).kind(), ServerConfigurationValue::Kind::Boolean);
    EXPECT_EQ(ServerConfigurationValue::interpolated({}).kind(),
              ServerConfigurationValue::Kind::InterpolatedString);
}

}  // namespace
}  // namespace tarvex::core
