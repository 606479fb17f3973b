/*
 * These tests pin the list of module loaders: its names and order, that each position holds its
 * own object, and that the loaders work when driven in sequence. The middle test passes one
 * registries object through registration and loading and checks that it comes back unshared. The
 * last test ties the configuration adapters to their positions, so adding or moving a loader means
 * updating the name list, the count and those positions together.
 */
#include "entrypoint/module_loaders.hpp"

#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/registries.hpp"

namespace tarvex::entrypoint {
namespace {

TEST(ModuleLoaders, FortyFourLoadersInRegistrationOrder) {
    const std::vector<std::string_view> expected = {
        "global",
        "http-server",
        "http-ratelimit",
        "http-abuseban",
        "http-response",
        "http-rewrite",
        "http-map",
        "http-variables",
        "http-canary",
        "http-cache",
        "http-buffer",
        "http-compression",
        "http-replace",
        "http-fauth",
        "http-cgi",
        "http-scgi",
        "http-fcgi",
        "http-static",
        "http-jsonerror",
        "http-headers",
        "http-proxy",
        "http-fproxy",
        "http-basicauth",
        "http-traceid",
        "admin-api",
        "config-json",
        "config-tarvexconf",
        "ocsp-stapler",
        "tls-manual",
        "tls-acme",
        "tls-local",
        "tls-http",
        "observability-consolelog",
        "observability-logfile",
        "observability-otlp",
        "observability-prometheus",
        "observability-statsd",
        "logformat-json",
        "logformat-text",
        "metrics-process",
        "metrics-admin",
        "metrics-reload",
        "dns-providers",
        "dns-command",
    };
    auto entries = build_module_loader_entries();
    // The size is asserted before the loop because the loop indexes the expected list by the same
    // position.
    ASSERT_EQ(entries.size(), 44u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].module, expected[i]) << "position " << i;
    }

    auto loaders = build_module_loaders();
    ASSERT_EQ(loaders.size(), 44u);
    // A loader placed in the list twice would shrink this set below 44, which the size check alone
    // would not notice.
    std::set<const core::ModuleLoader*> distinct;
    for (const auto& loader : loaders) {
        ASSERT_NE(loader, nullptr);
        distinct.insert(loader.get());
    }
    EXPECT_EQ(distinct.size(), 44u);
}

// Every loader, driven as start-up drives it, hands the registries handle on unchanged and a
// configuration that nobody reacts to loads cleanly.
TEST(ModuleLoaders, DrivingTheListThreadsOneRegistries) {
    // Registering the providers makes the local authority's folder: a data folder of the
    // test's own keeps it out of the real home.
    char pattern[] = "/tmp/module-loaders-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array, and
    // each run gets a folder of its own.
    const std::string data = ::mkdtemp(pattern);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    auto loaders = build_module_loaders();
    auto registries = std::make_shared<core::TypedRegistries>();
    const core::TypedRegistries* original = registries.get();
    core::ProtocolValidators protocol_validators;
    core::ConfigurationValidators validators;
    core::ProviderValidators provider_validators;
    core::ConfigurationAdapters adapters;
    for (const auto& loader : loaders) {
        loader->register_protocol_validators(protocol_validators);
        loader->register_validators(validators);
        loader->register_provider_validators(provider_validators);
        loader->register_config_adapters(adapters);
        // The handle is moved in and taken back from the return value, so a loader has to return
        // it. The pointer check below fails as soon as one returns a different object or none.
        registries = loader->register_stages(std::move(registries));
        registries = loader->register_providers(std::move(registries));
        ASSERT_EQ(registries.get(), original);
    }
    auto configuration = std::make_shared<const core::ServerConfiguration>();
    core::ModuleList modules;
    // Loading starts after all loaders have registered, so each one sees the complete registries.
    for (const auto& loader : loaders) {
        ASSERT_TRUE(loader->load(registries, modules, configuration));
    }
    // A count of 1 means that neither a loader nor a loaded module, all still alive here, has kept
    // a share of the registries. The next line asks the same of the configuration.
    EXPECT_EQ(registries.use_count(), 1);
    EXPECT_EQ(configuration.use_count(), 1);
    ::unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(data);
}

// Positions 25 and 26 of the list register the two configuration adapters, and nothing else does.
TEST(ModuleLoaders, ConfigurationAdaptersComeFromTheirTwoLoaders) {
    auto entries = build_module_loader_entries();
    // The positions count from zero, so 26 needs at least 27 entries. With a shorter list the loop
    // would never reach the adapter branches and would pass without checking them.
    ASSERT_GE(entries.size(), 27u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A fresh map for each loader shows what that loader alone adds; a shared one would carry
        // json on to the later positions.
        core::ConfigurationAdapters adapters;
        entries[i].loader->register_config_adapters(adapters);
        std::set<std::string> names;
        for (const auto& [name, adapter] : adapters) names.insert(name);
        if (i == 25) {
            EXPECT_EQ(names, std::set<std::string>{"json"});
            EXPECT_EQ(adapters.at("json")->file_extensions(), std::vector<std::string>{"json"});
        } else if (i == 26) {
            EXPECT_EQ(names, std::set<std::string>{"tarvexconf"});
            EXPECT_EQ(adapters.at("tarvexconf")->file_extensions(),
                      (std::vector<std::string>{"conf", "tarvex"}));
        } else {
            EXPECT_TRUE(names.empty()) << entries[i].module;
        }
    }
}

}  // namespace
}  // namespace tarvex::entrypoint
