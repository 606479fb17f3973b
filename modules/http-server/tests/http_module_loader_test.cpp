/*
 * Checks how host blocks are planned onto ports and how the loader moves from one set of port
 * servers to the next. Planning tests render a plan as one string, so ports, hosts and HTTPS
 * counterparts are compared together. Reload tests use a fake back end whose states are labelled
 * with port and build number, which shows what build a server is running. A load builds states and
 * fills a module list, but running servers change only when that list is started, so each test
 * calls load first and start_all after it.
 */
#include "modules/http-server/http_module_loader.hpp"

#include <any>
#include <set>

#include <gtest/gtest.h>

#include "core/directive_doc.hpp"
#include "core/global_validation.hpp"
#include "core/runtime.hpp"
#include "modules/http-server/config/tests/config_fixture.hpp"
#include "types/tls/tls_provider.hpp"

namespace tarvex::http_server {
namespace {

using testing::parse_config;

// "port: host@ip host ..." for every planned port, with https_port and explicitness.
std::string render(const PortPlanning& planning) {
    std::string out;
    for (const PortPlan& plan : planning.ports) {
        // An explicit port 8443 that is its own counterpart gives "8443!(8443):", and a plan
        // without a counterpart shows "-" in the brackets.
        out += std::to_string(*plan.entry.port) + (plan.port_is_explicit ? "!" : "") + "(" +
               (plan.https_port ? std::to_string(*plan.https_port) : "-") + "):";
        // A filter with neither host nor IP adds just the leading space, which is why the *:80 row
        // expects two spaces before example.com.
        for (const auto& [filters, block] : plan.entry.hosts) {
            out +=
                " " + filters.host.value_or("") + (filters.ip ? "@" + filters.ip->to_string() : "");
        }
        out += "; ";
    }
    return out;
}

// Stands for the question whether a TLS provider is registered. The set is captured by copy, so
// the returned predicate stays valid after the argument is gone.
auto providers(std::set<std::string> names) {
    return [names](std::string_view name) { return names.count(std::string(name)) > 0; };
}

// A host gets the HTTPS port if it has a tls directive or a registered provider that suits it. In
// the table, local serves localhost, while acme serves example.com but neither localhost nor
// 127.0.0.1. Port 80 names 443 as its counterpart even where no server for 443 is planned.
TEST(PortPlanning, DefaultPortsAndAutomaticProviders) {
    struct Case {
        std::string config;
        std::set<std::string> providers;
        std::string plan;
    };
    // A default port that is out of range, of the wrong type or false counts as disabled: with
    // 70000 for HTTP only 443 is left, and with "443" as a string port 80 has no counterpart. An
    // explicit port does not depend on the defaults and is its own counterpart. When both defaults
    // are 8443, the host is planned once and not twice.
    const Case cases[] = {
        {"", {}, ""},
        {"example.com { }", {}, "80(443): example.com; "},
        {"example.com { tls a b }", {}, "80(443): example.com; 443(443): example.com; "},
        {"localhost { }", {"local"}, "80(443): localhost; 443(443): localhost; "},
        {"localhost { }", {"acme"}, "80(443): localhost; "},
        {"example.com { }\n127.0.0.1 { }",
         {"acme"},
         "80(443): example.com @127.0.0.1; 443(443): example.com; "},
        {"{ default_http_port 8080 }\nexample.com { }", {}, "8080(443): example.com; "},
        {"{ default_http_port 70000 }\nexample.com { tls a b }", {}, "443(443): example.com; "},
        {"{ default_http_port -1 }\nexample.com { }", {}, ""},
        {"{ default_https_port \"443\" }\nexample.com { tls a b }", {}, "80(-): example.com; "},
        {"{ default_https_port false }\nexample.com:8443 { }", {}, "8443!(8443): example.com; "},
        // An explicit port 80 and a portless block share one server; port 80 counts as explicit.
        {"*:80 { }\nexample.com { }", {}, "80!(80):  example.com; "},
        {"{ default_http_port 8443; default_https_port 8443 }\nexample.com { tls a b }",
         {},
         "8443(8443): example.com; "},
    };
    for (const Case& c : cases) {
        auto config = parse_config(c.config);
        EXPECT_EQ(render(plan_ports(config, providers(c.providers))), c.plan) << c.config;
    }
}

// Both example.com blocks end up on port 80, one by its explicit port and one by the default, and
// have to become a single host entry.
TEST(PortPlanning, LaterCounterpartOverlaysTheEarlierHost) {
    auto config = parse_config(
        "example.com:80 { root /a }\n"
        "example.com { root /b; index a.html }\n"
        "other.org { }");
    // No provider is registered and no block has tls, so port 80 is the only port planned.
    auto planning = plan_ports(config, providers({}));
    ASSERT_EQ(planning.ports.size(), 1u);
    const auto& hosts = planning.ports[0].entry.hosts;
    // Two hosts come out of three blocks: the merged example.com takes the first place and
    // other.org follows.
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].first.host, "example.com");
    EXPECT_EQ(hosts[1].first.host, "other.org");
    const auto& block = hosts[0].second;
    // The portless entry comes first, so the block of port 80 is the later one.
    EXPECT_EQ(*block.find("root")->at(0).args[0].as_string(), "/a");
    EXPECT_TRUE(block.has("index")) << "names only the earlier block has are kept";
}

// With both defaults off, a portless block has no port to go to. It is counted and left out
// instead of failing the plan, and the block with port 81 is planned as usual.
TEST(PortPlanning, BothDefaultsDisabledSkipsPortlessEntries) {
    auto config = parse_config(
        "{ default_http_port false; default_https_port false }\n"
        "example.com { }\nexample.com:81 { }");
    auto planning = plan_ports(config, providers({}));
    EXPECT_EQ(planning.skipped_portless_entries, 1u);
    EXPECT_EQ(render(planning), "81!(81): example.com; ");
}

TEST(ValidationScopes, HostBlocksThenNestedBlocksBreadthFirst) {
    auto config = parse_config(
        "match m { a == 1 }\n"
        "example.com { location /a { if m { } location b { } } handle_error 404 { } }\n"
        "10.0.0.1:8080 { if m { } }");
    std::vector<std::string> labels;
    for (const auto& [label, block] : http_validation_scopes(config)) {
        labels.push_back(label);
    }
    // The order goes level by level over all ports: the two host blocks, then their direct
    // children, then the grandchildren. A label is built from the directive names on the way down
    // without their arguments, so /a and b both read as location. The top-level match block is not
    // a scope.
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "port 80 host example.com",
                          "port 8080 ip 10.0.0.1",
                          "port 80 host example.com location",
                          "port 80 host example.com handle_error",
                          "port 8080 ip 10.0.0.1 if",
                          "port 80 host example.com location if",
                          "port 80 host example.com location location",
                      }));

    // The host is portless, has no tls and the HTTP default is off, so it is planned on no port
    // and yields no scope, not even for its location.
    auto disabled = parse_config("{ default_http_port false }\nexample.com { location /a { } }");
    EXPECT_TRUE(http_validation_scopes(disabled).empty());
    HttpModuleLoader loader;
    core::ValidationScopes scopes;
    loader.collect_validation_scopes(disabled, scopes);
    ASSERT_TRUE(scopes.contains("http")) << "the key is always set";
    EXPECT_TRUE(scopes.at("http").empty());
}

// A port server as the loader sees it: the current state in a slot, swapped by exchange.
struct FakeState {
    // Port and build number, such as "80#1".
    std::string label;
    // States are handed around as pointers to const, so the flag has to be mutable for
    // cancel_state to set it.
    mutable bool cancelled = false;
};

class FakeServer final : public core::Module {
  public:
    explicit FakeServer(std::uint16_t port, HttpPortBackend::State state)
        : port(port), state(std::move(state)) {}
    std::string_view name() const override { return "http-server"; }
    // std::any gives its content back only under the exact stored type, so the pointer is stored
    // as FakeServer* and not as a pointer to the base class.
    std::any as_any() override { return static_cast<FakeServer*>(this); }
    Result<void> start(const core::ModuleStartContext&) override { return {}; }

    std::uint16_t port;
    HttpPortBackend::State state;
};

// Opens no sockets and does no TLS work. Two switches inject errors: fail_port stops the building
// of a state, and busy_port stops the binding of a server. Left unset, they match no planned port.
class FakeBackend final : public HttpPortBackend {
  public:
    bool tls_provider_registered(const core::TypedRegistries& registries,
                                 std::string_view name) const override {
        auto registry = core::registry_get<tls::TlsProviderRegistry>(registries);
        // No TLS registry at all is treated as no such provider, not as an error.
        if (!registry) {
            return false;
        }
        auto names = registry->names();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    Result<State> build_port_server(
        core::TypedRegistriesHandle, const PortPlan& plan,
        std::shared_ptr<const core::ServerConfigurationBlock>) override {
        if (plan.entry.port == fail_port) {
            return make_error("port {} cannot be built", *fail_port);
        }
        // The counter runs on over all loads that use this back end, and a port stopped by
        // fail_port does not use up a number. Building 80 and 81 and then 80 again gives 80#1,
        // 81#2 and 80#3.
        return State(std::make_shared<const FakeState>(
            FakeState{std::to_string(*plan.entry.port) + "#" + std::to_string(++builds)}));
    }
    std::shared_ptr<core::Module> create_server(std::uint16_t port, State state) override {
        return std::make_shared<FakeServer>(port, std::move(state));
    }
    State exchange_state(core::Module& server, State state) override {
        auto& fake = dynamic_cast<FakeServer&>(server);
        // The parameter is this function's own copy, so after the swap it holds the state the
        // server had before, and that one is returned.
        std::swap(fake.state, state);
        return state;
    }
    void cancel_state(const State& state) override {
        // The cast is unchecked. It holds because the states in these tests come from
        // build_port_server, which creates nothing but FakeState.
        static_cast<const FakeState*>(state.get())->cancelled = true;
    }
    Result<void> bind_server(core::Module& server) override {
        auto& fake = dynamic_cast<FakeServer&>(server);
        if (fake.port == busy_port) {
            return make_error("port {} is in use", fake.port);
        }
        return {};
    }

    std::optional<std::uint16_t> fail_port;
    std::optional<std::uint16_t> busy_port;
    int builds = 0;
};

std::string state_of(const std::shared_ptr<core::Module>& module) {
    auto server = core::module_cast<FakeServer>(module);
    return static_cast<const FakeState*>(server->state.get())->label;
}

// Starts a generation's modules as the generation loop does, in list order.
void start_all(core::ModuleList& modules) {
    core::ModuleStartContext context;
    // A failed ASSERT leaves only this helper: later modules stay unstarted, but the calling test
    // goes on.
    for (auto& module : modules) {
        ASSERT_TRUE(module->start(context));
    }
}

// The port servers among a generation's modules.
std::vector<std::uint16_t> new_ports(const core::ModuleList& modules) {
    std::vector<std::uint16_t> ports;
    for (const auto& module : modules) {
        // The list can also hold modules that are not port servers. The last reload below shows
        // it: no new ports are listed, yet starting the list releases the old servers.
        if (auto server = core::module_cast<FakeServer>(module)) {
            ports.push_back(server->port);
        }
    }
    return ports;
}

TEST(HttpModuleLoader, ReloadSwapsStatesAndKeepsServers) {
    auto backend = std::make_shared<FakeBackend>();
    HttpModuleLoader loader(backend);
    auto registries = std::make_shared<core::TypedRegistries>();

    core::ModuleList first;
    auto config = std::make_shared<const core::ServerConfiguration>(
        parse_config("a.com:80 { }\nb.com:81 { }"));
    ASSERT_TRUE(loader.load(registries, first, config));
    EXPECT_EQ(new_ports(first), (std::vector<std::uint16_t>{80, 81}));
    start_all(first);
    auto server80 = loader.servers().at(80);
    // This copy of the pointer keeps the first state alive after the server has let go of it, so
    // the cancelled flag can be read later.
    auto old_state = core::module_cast<FakeServer>(server80)->state;
    EXPECT_EQ(state_of(server80), "80#1");

    // Same port 80, port 81 gone, port 82 new.
    core::ModuleList second;
    config = std::make_shared<const core::ServerConfiguration>(
        parse_config("a.com:80 { root /x }\nc.com:82 { }"));
    ASSERT_TRUE(loader.load(registries, second, config));
    EXPECT_EQ(new_ports(second), (std::vector<std::uint16_t>{82}))
        << "only the new port's server is started";
    EXPECT_EQ(state_of(server80), "80#1") << "nothing switches before the generation starts";
    start_all(second);
    EXPECT_EQ(loader.servers().at(80), server80) << "the running server is kept";
    // Builds 1 and 2 went to ports 80 and 81 in the first load. The second load built port 80
    // again as number 3, and the start put that state into the server already running.
    EXPECT_EQ(state_of(server80), "80#3");
    // The state that was swapped out is cancelled as part of the switch.
    EXPECT_TRUE(static_cast<const FakeState*>(old_state.get())->cancelled);
    EXPECT_FALSE(loader.servers().contains(81));

    // No HTTP blocks at all: every server is released, nothing started.
    core::ModuleList third;
    ASSERT_TRUE(
        loader.load(registries, third, std::make_shared<const core::ServerConfiguration>()));
    EXPECT_TRUE(new_ports(third).empty());
    // The empty list of ports does not make this start redundant: the release of the servers is
    // expected after it.
    start_all(third);
    EXPECT_TRUE(loader.servers().empty());
}

TEST(HttpModuleLoader, RegisteredLocalProviderAddsTheHttpsPort) {
    auto backend = std::make_shared<FakeBackend>();
    HttpModuleLoader loader(backend);
    auto registries = std::make_shared<core::TypedRegistries>();
    auto config = std::make_shared<const core::ServerConfiguration>(
        parse_config("localhost { }\nexample.com { }"));
    core::ModuleList without;
    ASSERT_TRUE(loader.load(registries, without, config));
    EXPECT_EQ(new_ports(without), (std::vector<std::uint16_t>{80}));
    start_all(without);

    // The factory returns a null provider, which is enough here because only the registered name
    // decides whether port 443 is planned.
    core::register_provider<tls::TlsProviderRegistry>(
        *registries, "local", [] { return std::shared_ptr<tls::TlsProvider>(); });
    core::ModuleList with;
    ASSERT_TRUE(loader.load(registries, with, config));
    // The configuration is the same object as before. Port 80 already has a server, so 443 for
    // localhost is the only new one; example.com still has no provider and stays on port 80.
    EXPECT_EQ(new_ports(with), (std::vector<std::uint16_t>{443})) << "a new server for 443";
    start_all(with);
    EXPECT_EQ(loader.servers().size(), 2u);
}

TEST(HttpModuleLoader, AFailedReloadSwitchesNothing) {
    auto backend = std::make_shared<FakeBackend>();
    HttpModuleLoader loader(backend);
    auto registries = std::make_shared<core::TypedRegistries>();
    core::ModuleList first;
    ASSERT_TRUE(loader.load(registries, first,
                            std::make_shared<const core::ServerConfiguration>(
                                parse_config("a.com:80 { }\nb.com:81 { }\nc.com:82 { }"))));
    start_all(first);
    // auto makes a copy of the map, so later comparisons are against the servers as they were, not
    // against the loader's current map.
    auto servers = loader.servers();
    // The module list is handed back along with the result, so the caller decides when the
    // prepared modules are destroyed.
    auto reload = [&](const char* text) {
        core::ModuleList modules;
        auto result =
            loader.load(registries, modules,
                        std::make_shared<const core::ServerConfiguration>(parse_config(text)));
        return std::make_pair(std::move(result), std::move(modules));
    };
    // Compares the labels of ports 80 and 82 as well as the server pointers. Pointers alone would
    // not reveal a state swapped inside a server that was kept.
    auto unchanged = [&] {
        EXPECT_EQ(state_of(servers.at(80)), "80#1");
        EXPECT_EQ(state_of(servers.at(82)), "82#3");
        EXPECT_EQ(loader.servers(), servers);
    };

    // A port that cannot be built, after one that could.
    backend->fail_port = 81;
    auto [built, built_modules] = reload("a.com:80 { }\nb.com:81 { }\nc.com:82 { }");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "port 81 cannot be built");
    unchanged();
    backend->fail_port.reset();

    // A new port that cannot be bound.
    backend->busy_port = 83;
    auto [bound, bound_modules] = reload("a.com:80 { }\nc.com:82 { }\nd.com:83 { }");
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().message(), "port 83 is in use");
    unchanged();
    backend->busy_port.reset();

    // A load that succeeded in a generation that failed afterwards (its modules never start).
    auto [loaded, loaded_modules] = reload("a.com:80 { }\nd.com:83 { }");
    ASSERT_TRUE(loaded);
    // Destroys the prepared modules, including the new server for port 83, without starting them.
    // The running servers must not notice.
    loaded_modules.clear();
    unchanged();
}

TEST(HttpModuleLoader, RegistersValidatorsStagesAndDocs) {
    HttpModuleLoader loader;
    auto registries = loader.register_stages(std::make_shared<core::TypedRegistries>());
    auto stages = core::registry_get<core::HttpStageRegistry>(*registries);
    ASSERT_TRUE(stages);
    // The entries are reached through a callback, so the names are copied out for use after it
    // returns.
    auto names = stages->read([](const auto& entries) {
        std::vector<std::string> out;
        for (const auto& entry : entries) {
            out.push_back(entry.name);
        }
        return out;
    });
    EXPECT_EQ(names, (std::vector<std::string>{"client_ip_from_header", "https_redirect"}));

    core::ConfigurationValidators global;
    loader.register_validators(global);
    EXPECT_EQ(global.size(), 1u);
    core::ProtocolValidators protocol;
    loader.register_protocol_validators(protocol);
    ASSERT_EQ(protocol["http"].size(), 2u);
    EXPECT_TRUE(std::dynamic_pointer_cast<core::GlobalDirectivesValidator>(protocol["http"][1]));

    core::DirectiveDocs docs;
    loader.directive_docs(docs);
    std::map<std::string, std::size_t> counts;
    std::size_t global_only = 0;
    for (const auto& [parent, records] : docs) {
        // Top-level directives have no parent; they are counted under "-" so that all groups fit
        // into one map with string keys.
        counts[parent.value_or("-")] = records.size();
        for (const auto& doc : records) {
            ASSERT_TRUE(doc.applicable_protocols);
            EXPECT_EQ(doc.applicable_protocols->size(), 1u);
            EXPECT_EQ(doc.applicable_protocols->front(), "http");
            global_only += doc.global_only ? 1 : 0;
        }
    }
    // The counts are exact, so adding or removing a documented directive means changing the number
    // of its group here, and the global-only total below if it applies.
    EXPECT_EQ(counts, (std::map<std::string, std::size_t>{{"-", 15},
                                                          {"http", 19},
                                                          {"client_ip", 1},
                                                          {"trace", 2},
                                                          {"tls", 11},
                                                          {"ticket_keys", 4}}));
    EXPECT_EQ(global_only, 4u);
    const auto& top = docs.at(std::nullopt);
    // Records are addressed by position, so their order within a group is fixed by these checks
    // too.
    EXPECT_EQ(top[10].name, "if");
    EXPECT_EQ(top[10].subblock_link, "default");
    EXPECT_EQ(top[14].subblock_link, "custom_http");
    EXPECT_EQ(docs.at("http")[3].subblock_link, "custom_http") << "url_sanitize";
    EXPECT_EQ(docs.at("tls")[9].subblock_link, "custom_ocsp");
    EXPECT_FALSE(docs.contains("ocsp"));
}

}  // namespace
}  // namespace tarvex::http_server
