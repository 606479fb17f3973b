/*
 * Checks what the global settings loader contributes to the server: documentation records and one
 * configuration validator. The records are flattened and compared with a table of parents and
 * links, and two texts are compared word for word. The validator is recognised by the error it
 * gives for a `unix` directive, and the loader's other registration calls must leave their
 * containers empty.
 */
#include "core/global_settings_loader.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "core/server_configuration.hpp"
#include "core/validation.hpp"

namespace tarvex::core {
namespace {

// The comparable part of a documentation record: where it is filed, whether it is global only, and
// which sub-block its own block opens. A null parent means top level.
struct Filed {
    std::optional<std::string> parent;
    std::string name;
    bool global_only;
    std::optional<std::string> subblock_link;
    // Compares every field, so a wrong flag or link fails just like a missing record.
    bool operator==(const Filed&) const = default;
};

// Where every record goes and what it links to; the texts are checked for shape below.
const std::vector<Filed> kExpected{
    {std::nullopt, "runtime", true, "global_runtime"},
    {"global_runtime", "io_uring", true, std::nullopt},
    {"global_runtime", "cpu_affinity", true, std::nullopt},
    {std::nullopt, "tcp", true, "tcp"},
    {"tcp", "listen", true, std::nullopt},
    {"tcp", "send_buf", true, std::nullopt},
    {"tcp", "recv_buf", true, std::nullopt},
    {"tcp", "backlog", true, std::nullopt},
    {"tcp", "multipath", true, std::nullopt},
    {std::nullopt, "unix", true, "unix"},
    {"unix", "backlog", true, std::nullopt},
    {"unix", "mode", true, std::nullopt},
    {"unix", "owner", true, std::nullopt},
    {"unix", "group", true, std::nullopt},
    {std::nullopt, "observability", false, "observability"},
    {std::nullopt, "log", false, "observability"},
    {std::nullopt, "error_log", false, "observability"},
    {std::nullopt, "console_log", false, "observability"},
    {std::nullopt, "control_plane", false, "control_plane"},
    {"control_plane", "metadata", false, std::nullopt},
    {"control_plane", "span_links", false, "control_plane_span_links"},
    {"control_plane_span_links", "trace_id", false, std::nullopt},
    {"control_plane_span_links", "span_id", false, std::nullopt},
    {"control_plane_span_links", "sampled", false, std::nullopt},
    {"control_plane_span_links", "attributes", false, std::nullopt},
    {std::nullopt, "strict_hosts", true, std::nullopt},
};

TEST(GlobalSettingsLoader, DocumentsEveryGlobalDirectiveUnderItsParent) {
    DirectiveDocs docs;
    GlobalSettingsLoader loader;
    loader.directive_docs(docs);

    std::vector<Filed> filed;
    // Several records may open the same sub-block, as `log` and `observability` do, so links are
    // collected without duplicates.
    std::set<std::string> links;
    for (const auto& [parent, records] : docs) {
        for (const DirectiveDoc& doc : records) {
            // Links are turned into owned strings here so that both sides of the comparison have
            // the same type.
            filed.push_back({parent, std::string(doc.name), doc.global_only,
                             doc.subblock_link ? std::optional<std::string>(*doc.subblock_link)
                                               : std::nullopt});
            if (doc.subblock_link)
                links.emplace(*doc.subblock_link);
            EXPECT_FALSE(doc.applicable_protocols) << doc.name;
            // Usage starts with the name; descriptions are sentences of their own.
            EXPECT_EQ(doc.usage.substr(0, doc.name.size()), doc.name);
            EXPECT_FALSE(doc.description.empty()) << doc.name;
            EXPECT_EQ(doc.description.find("  "), std::string_view::npos) << doc.name;
        }
    }
    // Within one parent the records keep the order of the table; compare per parent.
    auto by_parent = [](std::vector<Filed> records) {
        // A null parent sorts before any name, so top-level records come first, then
        // `control_plane`, `control_plane_span_links`, `global_runtime` and so on. The sort has to
        // be stable, because it compares parents only and the table order within a parent is part
        // of the check.
        std::stable_sort(records.begin(), records.end(),
                         [](const Filed& a, const Filed& b) { return a.parent < b.parent; });
        return records;
    };
    EXPECT_EQ(filed, by_parent(kExpected));

    // Every parent a record is filed under is opened by some record.
    for (const auto& [parent, records] : docs) {
        // Top-level records have no parent that needs opening.
        if (parent) {
            EXPECT_TRUE(links.count(*parent)) << *parent;
        }
    }
}

TEST(GlobalSettingsLoader, DocumentationPrintsWithNullsForAbsentFields) {
    DirectiveDocs docs;
    global_directive_docs(docs);
    // `strict_hosts` is expected to be the last top-level record, so adding another one after it
    // changes what back() returns here.
    const auto& top = docs.at(std::nullopt);
    EXPECT_EQ(boost::json::serialize(directive_doc_to_json(top.back())),
              R"({"name":"strict_hosts","usage":"strict_hosts [bool]","description":"This )"
              R"(directive specifies whether a host defined by host blocks in more than one )"
              R"(configuration file is rejected instead of merged. Use it when each site lives )"
              R"(in its own file, so a second file claiming an existing host fails validation. )"
              R"(Default: disabled","applicable_protocols":null,"global_only":true,)"
              R"("subblock_link":null})");
    const auto& unix_docs = docs.at(std::optional<std::string>("unix"));
    // Stops the test before the index below could run past the end. Index 1 is `mode`, filed after
    // `backlog`.
    ASSERT_EQ(unix_docs.size(), 4u);
    EXPECT_EQ(unix_docs[1].description,
              "This directive specifies the file mode for the Unix socket. Must be an octal "
              "string like \"0660\" or a number. Default: OS default (respecting umask)");
}

TEST(GlobalSettingsLoader, RegistersOneValidatorOfTheGlobalDirectives) {
    GlobalSettingsLoader loader;
    ConfigurationValidators validators;
    loader.register_validators(validators);
    // Must hold before validators[0] is used.
    ASSERT_EQ(validators.size(), 1u);

    ServerConfigurationBlock global;
    // A bare `unix` entry is enough to provoke an error that belongs to the global directives'
    // validator.
    global.directives_mut()["unix"].push_back({});
    ValidationContext context;
    // Without this flag `unix` would not be examined and validation would succeed.
    context.global_block = true;
    auto result = validators[0]->validate(global, context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "Unix socket listeners cannot be used with non-Unix systems.");

    // Nothing else: no scopes, no protocol or provider validators.
    ValidationScopes scopes;
    // An empty configuration is passed, so this shows only that the loader adds no scope of its
    // own.
    loader.collect_validation_scopes(ServerConfiguration{}, scopes);
    ProtocolValidators protocol;
    loader.register_protocol_validators(protocol);
    ProviderValidators providers;
    loader.register_provider_validators(providers);
    EXPECT_TRUE(scopes.empty());
    EXPECT_TRUE(protocol.empty());
    EXPECT_TRUE(providers.empty());
}

}  // namespace
}  // namespace tarvex::core
