/*
 * Tests the loader and the state it shares with the stage: how a configuration load changes the
 * global connection limit, how per-URL limits are kept and bounded, and what gets registered and
 * documented. The limits are semaphores, and several checks compare pointers rather than permit
 * counts, because permits already taken belong to one particular object.
 */
#include "modules/http-fauth/forwarded_auth_loader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/registries.hpp"

namespace tarvex::http_fauth {
namespace {

// Builds a configuration whose global block holds auth_to_concurrent_conns with one argument, or
// no such directive when value is nullopt.
std::shared_ptr<const core::ServerConfiguration> global(
    std::optional<core::ServerConfigurationValue> value) {
    auto configuration = std::make_shared<core::ServerConfiguration>();
    core::ServerConfigurationBlock block;
    if (value) {
        core::ServerConfigurationDirectiveEntry entry;
        entry.args.push_back(*value);
        block.directives_mut()["auth_to_concurrent_conns"].push_back(std::move(entry));
    }
    configuration->global_config = std::make_shared<const core::ServerConfigurationBlock>(block);
    return configuration;
}

// The loads all act on the same state, so each expectation depends on the ones before it.
TEST(ForwardedAuthLoaderTest, EachGenerationMaySetTheGlobalConnectionLimit) {
    auto state = std::make_shared<ForwardedAuthState>();
    ForwardedAuthLoader loader(state);
    core::ModuleList modules;
    // Maps a missing semaphore to nullopt, which here means unlimited.
    auto limit = [&] {
        auto semaphore = state->global_limit();
        return semaphore ? std::optional(semaphore->permits()) : std::nullopt;
    };
    EXPECT_EQ(limit(), kDefaultConnectionLimit);
    ASSERT_TRUE(loader.load(nullptr, modules, global(core::ServerConfigurationValue::number(100))));
    EXPECT_EQ(limit(), 100u);
    // The same value again leaves the limit (and the permits held under it) as they are.
    const auto before = state->global_limit();
    ASSERT_TRUE(loader.load(nullptr, modules, global(core::ServerConfigurationValue::number(100))));
    EXPECT_EQ(state->global_limit(), before);
    // A value the validator refuses, or none, changes nothing; false lifts the limit.
    loader.load(nullptr, modules, global(core::ServerConfigurationValue::number(0)));
    loader.load(nullptr, modules, global(std::nullopt));
    EXPECT_EQ(limit(), 100u);
    loader.load(nullptr, modules, global(core::ServerConfigurationValue::boolean(false)));
    EXPECT_EQ(limit(), std::nullopt);
    EXPECT_TRUE(modules.empty());
}

TEST(ForwardedAuthStateTest, TheFirstLimitSeenForAUrlHolds) {
    ForwardedAuthState state;
    // Asking without a limit creates nothing and does not fix the URL as unlimited: the next call,
    // with 3, still sets its limit.
    EXPECT_EQ(state.backend_limit("http://a/", std::nullopt), nullptr);
    auto first = state.backend_limit("http://a/", 3);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->permits(), 3u);
    // Neither a different number nor no number replaces the existing semaphore; the same object
    // comes back with its 3 permits.
    EXPECT_EQ(state.backend_limit("http://a/", 9), first);
    EXPECT_EQ(state.backend_limit("http://a/", std::nullopt), first);
    EXPECT_EQ(state.backend_limit("http://b/", 9)->permits(), 9u);
    EXPECT_FALSE(state.trust_anchors()->empty());
}

// A backend URL may be built from the request (a host, a path): a stream of distinct URLs
// must not grow the index without end, and a limit that a request holds stays the same object.
TEST(ForwardedAuthStateTest, UrlsBuiltFromRequestsDoNotGrowTheIndexWithoutBound) {
    ForwardedAuthState state;
    auto held = state.backend_limit("http://held/", 2);
    // Taking a permit marks this limit as in use, so it must survive the flood of URLs below.
    ASSERT_TRUE(held->try_acquire());
    // Three times the bound forces entries out repeatedly. Each returned pointer is dropped at
    // once, so nothing keeps those limits in use.
    for (std::size_t i = 0; i < 3 * ForwardedAuthState::kMaxBackendLimits; ++i) {
        ASSERT_NE(state.backend_limit(fmt::format("http://auth/{}", i), 1), nullptr);
    }
    EXPECT_LE(state.backend_limit_count(), ForwardedAuthState::kMaxBackendLimits);
    // Had the entry been evicted, this call would have made a new semaphore with 5 permits, and
    // the permit already taken would no longer count against the URL.
    EXPECT_EQ(state.backend_limit("http://held/", 5), held);
    held->release();
}

TEST(ForwardedAuthLoaderTest, RegistersTheStageAndDocumentsTwelveDirectives) {
    ForwardedAuthLoader loader(std::make_shared<ForwardedAuthState>());
    auto registries = loader.register_stages(std::make_shared<core::TypedRegistries>());
    auto registry = core::registry_get<core::HttpStageRegistry>(*registries);
    ASSERT_TRUE(registry);
    // ASSERT_EQ returns from the enclosing function, here the lambda, so a wrong size keeps
    // entries[0] from being read but does not end the test.
    registry->read([](const auto& entries) {
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, "forwarded_auth");
        EXPECT_EQ(entries[0].constraints, (std::vector<core::StageConstraint>{
                                              core::StageConstraint::before("reverse_proxy"),
                                              core::StageConstraint::before("forward_proxy"),
                                              core::StageConstraint::before("cache"),
                                              core::StageConstraint::after("basicauth")}));
    });
    core::DirectiveDocs docs;
    loader.directive_docs(docs);
    // Two directives are documented at the top level (nullopt) and ten inside the http_auth_to
    // block, twelve in all.
    EXPECT_EQ(docs[std::nullopt].size(), 2u);
    EXPECT_EQ(docs[std::string("http_auth_to")].size(), 10u);
}

}  // namespace
}  // namespace tarvex::http_fauth
