/*
 * Builds whole port configurations in memory and checks what build_port_server makes of them: the
 * host options, the PROXY protocol flag, and the TLS provider picked for a host. Small helpers put
 * together directives, blocks and hosts, and registries() supplies providers that do no real TLS
 * work. When one of these builds, it appends a "host:provider" line to a vector owned by the test,
 * so the order of that vector is the order in which the hosts were given their TLS.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/stage.hpp"
#include "modules/http-server/server/port_build.hpp"
#include "types/tls/tls_provider.hpp"

namespace tarvex::http_server {
namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

// Leaving out the children gives a directive without a block; empty arguments give a bare
// directive such as protocol_proxy on its own.
ServerConfigurationDirectiveEntry entry(std::vector<ServerConfigurationValue> args,
                                        std::optional<ServerConfigurationBlock> children = {}) {
    ServerConfigurationDirectiveEntry e;
    e.args = std::move(args);
    e.children = std::move(children);
    return e;
}

// Entries are appended under their name, so a name given twice keeps both entries in the order
// given.
ServerConfigurationBlock block(
    std::vector<std::pair<std::string, ServerConfigurationDirectiveEntry>> directives) {
    ServerConfigurationBlock b;
    for (auto& [name, e] : directives)
        b.directives_mut()[name].push_back(std::move(e));
    return b;
}

ServerConfigurationValue str(std::string s) {
    return ServerConfigurationValue::string(std::move(s));
}
ServerConfigurationValue boolean(bool b) {
    return ServerConfigurationValue{b, std::nullopt};
}

// A provider that records what it was asked for and leaves a fixed acceptor.
struct RecordingProvider final : tls::TlsProvider {
    // Not owned: the test's vector has to outlive every provider made from the registry.
    std::vector<std::string>* seen;
    explicit RecordingProvider(std::vector<std::string>* s) : seen(s) {}
    std::string_view name() const override { return "test"; }
    Result<void> build(tls::TlsProviderContext& context) override {
        // The provider name is read from the TLS block without a check, so the block made for
        // automatic TLS must carry a provider directive just as a written one does. A host without
        // a name is recorded as "-".
        const auto* p = context.tls_block().find("provider");
        seen->push_back(context.host_name.value_or("-") + ":" + *p->front().args[0].as_string());
        auto config = std::make_shared<tls::TlsServerConfig>();
        context.acceptor = std::make_shared<tls::StaticTlsAcceptor>(config);
        return {};
    }
};

core::TypedRegistriesHandle registries(std::vector<std::string>* seen,
                                       std::vector<std::string> providers) {
    auto r = std::make_shared<core::TypedRegistries>();
    core::registry_get_or_insert<core::HttpStageRegistry>(*r, [](auto&) {});
    core::registry_get_or_insert<tls::TlsProviderRegistry>(*r, [&](tls::TlsProviderRegistry& reg) {
        for (const auto& name : providers) {
            // The factory stays in the registry after this function returns, so it captures the
            // pointer by value. Whatever name it is registered under, it makes the same kind of
            // provider; the recorded name comes from the configuration.
            reg.register_provider(name,
                                  [seen] { return std::make_shared<RecordingProvider>(seen); });
        }
    });
    return r;
}

core::ServerConfigurationPort port_of(
    std::uint16_t number,
    std::vector<std::pair<core::ServerConfigurationHostFilters, ServerConfigurationBlock>> hosts) {
    core::ServerConfigurationPort p;
    p.port = number;
    p.hosts = std::move(hosts);
    return p;
}

core::ServerConfigurationHostFilters named(std::string name) {
    return {std::nullopt, name};
}

TEST(PortBuild, HostOptionsProxyFlagAndDefaults) {
    std::vector<std::string> seen;
    auto regs = registries(&seen, {});
    auto global = std::make_shared<const ServerConfigurationBlock>(
        block({{"http", entry({}, block({{"protocol_proxy", entry({boolean(false)})}}))}}));
    // The bare directive counts as true and wins over the explicit false in the global block,
    // which is why the built port has the flag set.
    auto proxy_host = block({{"http", entry({}, block({{"protocol_proxy", entry({})}}))}});
    // Port 8080 is not the HTTPS port 443 passed along, so no host gets TLS by itself and the
    // acceptors stay unset. The host without filters becomes the default value, the named one is
    // found by its name.
    auto built = build_port_server(
        *regs, port_of(8080, {{{}, proxy_host}, {named("a.test"), ServerConfigurationBlock{}}}),
        global, 443, false);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_TRUE((*built)->protocol_proxy);
    EXPECT_FALSE((*built)->tls_acceptors);
    ASSERT_TRUE((*built)->host_options->default_value);
    EXPECT_NE((*built)->host_options->by_host.get("a.test"), nullptr);
    EXPECT_TRUE((*built)->resolver_tree);

    auto bad = block({{"http", entry({}, block({{"protocols", entry({str("h1"), str("h2c")})}}))}});
    auto failed =
        build_port_server(*regs, port_of(8080, {{named("b.test"), bad}}), global, 443, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "Can't determine HTTP connection options (): Plaintext HTTP/1.x and HTTP/2 over "
              "cleartext are mutually exclusive");
}

TEST(PortBuild, AutomaticTlsOnTheDefaultHttpsPort) {
    std::vector<std::string> seen;
    auto regs = registries(&seen, {"local", "acme", "test"});
    auto global = std::make_shared<const ServerConfigurationBlock>();
    auto own = block({{"tls", entry({}, block({{"provider", entry({str("test")})}}))}});
    auto off = block({{"tls", entry({boolean(false)})}});
    auto built = build_port_server(
        *regs,
        port_of(443, {{named("example.com"), {}},
                      {named("localhost"), {}},
                      {named("LOCALHOST"), {}},
                      {{boost::asio::ip::make_address("127.0.0.1"), std::nullopt}, {}},
                      {{}, {}},
                      {named("own.test"), own},
                      {named("off.test"), off}}),
        global, 443, false);
    ASSERT_TRUE(built) << built.error().message();
    // own.test is listed sixth but built first: hosts with their own provider come before the
    // automatic ones, which then follow in the order listed. off.test turned TLS off and leaves no
    // line, and of the two entries without a name only one gets a provider.
    EXPECT_EQ(seen, (std::vector<std::string>{"own.test:test", "example.com:acme",
                                              "localhost:local", "LOCALHOST:acme", "-:local"}));
    ASSERT_TRUE((*built)->tls_acceptors);
    EXPECT_EQ((*built)->tls_acceptors->by_host.get("example.com")->host_label, "example.com");

    // An explicit port gives TLS only to hosts with their own entries.
    seen.clear();
    // The last argument is now true, so example.com, which got acme above, is passed over.
    built = build_port_server(*regs,
                              port_of(443, {{named("example.com"), {}}, {named("own.test"), own}}),
                              global, 443, true);
    ASSERT_TRUE(built);
    EXPECT_EQ(seen, (std::vector<std::string>{"own.test:test"}));

    // A provider nobody registered fails the build, naming it.
    auto missing = block({{"tls", entry({}, block({{"provider", entry({str("nobody")})}}))}});
    built = build_port_server(*regs, port_of(443, {{named("x.test"), missing}}), global, 443, true);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "TLS provider 'nobody' not found ()");
}

}  // namespace
}  // namespace tarvex::http_server
