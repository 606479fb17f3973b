#include "core/registries.hpp"

#include <gtest/gtest.h>

namespace tarvex::core {
namespace {

struct Provider {
    explicit Provider(std::string t) : tag(std::move(t)) {}
    std::string tag;
};
struct OtherProvider {};
struct AccessFormat {};
struct ApplicationFormat {};

using TestProviders = ProviderRegistry<Provider>;

struct TestContext {};
struct OtherContext {};

TEST(TypedRegistries, RegistryIsCreatedOnFirstRegistrationAndThenReused) {
    TypedRegistries registries;
    EXPECT_EQ(registry_get<TestProviders>(registries), nullptr);
    EXPECT_EQ(registry_get<StageRegistry<TestContext>>(registries), nullptr);

    register_provider<TestProviders>(registries, "a",
                                     [] { return std::make_shared<Provider>("a"); });
    auto first = registry_get<TestProviders>(registries);
    ASSERT_NE(first, nullptr);
    register_provider<TestProviders>(registries, "b",
                                     [] { return std::make_shared<Provider>("b"); });
    EXPECT_EQ(registry_get<TestProviders>(registries), first);
    EXPECT_EQ(first->names(), (std::vector<std::string>{"a", "b"}));

    // Other types stay absent, whichever map they live in.
    EXPECT_EQ(registry_get<ProviderRegistry<OtherProvider>>(registries), nullptr);
    EXPECT_EQ(registry_get<StageRegistry<TestContext>>(registries), nullptr);
}

TEST(TypedRegistries, StageRegistriesAreToldApartByContext) {
    TypedRegistries registries;
    register_stage<TestContext>(registries, "one", {}, [] { return StagePtr<TestContext>(); });
    EXPECT_EQ(registry_get<StageRegistry<OtherContext>>(registries), nullptr);
    auto registry = registry_get<StageRegistry<TestContext>>(registries);
    ASSERT_NE(registry, nullptr);
    register_stage<TestContext>(registries, "two", {StageConstraint::after("one")},
                                [] { return StagePtr<TestContext>(); });
    register_stage<OtherContext>(registries, "other", {}, [] { return StagePtr<OtherContext>(); });

    EXPECT_EQ(registry_get<StageRegistry<TestContext>>(registries), registry);
    registry->read([](const std::vector<StageEntry<TestContext>>& entries) {
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].name, "one");
        EXPECT_EQ(entries[1].name, "two");
        EXPECT_EQ(entries[1].constraints, (std::vector{StageConstraint::after("one")}));
    });
    EXPECT_EQ(registry_get<StageRegistry<OtherContext>>(registries)->size(), 1u);
}

TEST(TypedRegistries, KindsSharingAnInterfaceKeepSeparateRegistries) {
    TypedRegistries registries;
    using Access = ProviderRegistry<Provider, AccessFormat>;
    using Application = ProviderRegistry<Provider, ApplicationFormat>;
    register_provider<Access>(registries, "json",
                              [] { return std::make_shared<Provider>("access"); });
    EXPECT_EQ(registry_get<Application>(registries), nullptr);
    register_provider<Application>(registries, "json",
                                   [] { return std::make_shared<Provider>("application"); });
    EXPECT_EQ(registry_get<Access>(registries)->find_provider("json")->tag, "access");
    EXPECT_EQ(registry_get<Application>(registries)->find_provider("json")->tag, "application");
}

TEST(ProviderRegistry, FindProviderIsExactAndTheEarlierRegistrationWins) {
    TestProviders registry;
    int calls = 0;
    registry.register_provider("manual", [&] {
        ++calls;
        return std::make_shared<Provider>("first");
    });
    registry.register_provider("manual", [] { return std::make_shared<Provider>("second"); });
    registry.register_provider("acme", [] { return std::make_shared<Provider>("acme"); });

    auto found = registry.find_provider("manual");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->tag, "first");
    // Each lookup makes a new provider.
    EXPECT_NE(registry.find_provider("manual"), found);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(registry.find_provider("acme")->tag, "acme");

    EXPECT_EQ(registry.find_provider("Manual"), nullptr);
    EXPECT_EQ(registry.find_provider("manua"), nullptr);
    EXPECT_EQ(registry.find_provider("manual "), nullptr);
    EXPECT_EQ(registry.find_provider(""), nullptr);
}

}  // namespace
}  // namespace tarvex::core
