/*
 * Runs the client IP and HTTPS redirect stages one at a time against hand-built request contexts,
 * then checks the order in which both are registered. Each request test parses a small host body
 * into a configuration block, makes it the only layer of a context, sets the addresses and headers
 * its case needs and runs the code under test. Results are read back from the context, which a
 * stage changes in place, and from a sink that records emitted events. Both accumulate over a run,
 * so the tables build a new fixture for each row.
 */
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/registries.hpp"
#include "modules/http-server/stages/builtin_stages.hpp"
#include "modules/http-server/stages/client_ip_stage.hpp"
#include "modules/http-server/stages/https_redirect_stage.hpp"
#include "tarvexconf/parser.hpp"
#include "tarvexconf/translation.hpp"
#include "types/http/ip_address.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_server {
namespace {

namespace asio = boost::asio;
namespace obs = observability;

// The coroutine is only queued by co_spawn; io.run() executes it and returns once no work is left,
// so get() finds the future ready. An exception thrown in the stage is carried by the future and
// comes out of get(). Stage and context are passed by reference, which holds because this call
// blocks until the coroutine is done.
core::StageResult run_stage(core::HttpStage& stage, http::HttpContext& context) {
    asio::io_context io(1);
    auto result = asio::co_spawn(io, stage.run(context), asio::use_future);
    io.run();
    return result.get();
}

// Wraps the body in a localhost block and takes it through the parser and the translation, so a
// test sees directives as a configuration file would give them. The body stands on lines of its
// own, so it needs no trailing newline.
std::shared_ptr<const core::ServerConfigurationBlock> host_block(std::string_view body) {
    auto doc = tarvexconf::parse_document("localhost {\n" + std::string(body) + "\n}\n");
    EXPECT_TRUE(doc);
    std::vector<tarvexconf::LoadedStatement> statements;
    for (auto& statement : doc->statements) {
        // The statements are moved out of doc, which must not be read after this loop.
        statements.push_back({"test.conf", std::move(statement)});
    }
    auto config = tarvexconf::translate_configuration(statements);
    EXPECT_TRUE(config);
    return std::make_shared<const core::ServerConfigurationBlock>(
        config->ports.at("http")[0].hosts[0].second);
}

core::LayeredConfiguration layers(
    std::vector<std::shared_ptr<const core::ServerConfigurationBlock>> blocks) {
    return core::LayeredConfiguration(
        std::make_shared<const core::ConfigurationLayers>(std::move(blocks)), 0, 0);
}

// Keeps events in arrival order. A shared event is copied, so tests find both kinds in one vector
// and can count them together.
class Sink final : public obs::ObservabilitySink {
  public:
    void emit(obs::ObservabilityEvent event) override { events.push_back(std::move(event)); }
    void emit_shared(obs::SharedObservabilityEvent event) override { events.push_back(*event); }
    bool wants_traces() const override { return true; }
    bool wants_logs() const override { return true; }
    std::vector<obs::ObservabilityEvent> events;
};

// The text must be a valid address literal, because the parse result is dereferenced without a
// check.
http::SocketAddress address(std::string_view ip, std::uint16_t port) {
    return {*http::parse_ip_address(ip), port};
}

// The constructor sets the emitter, the configuration and the request only; addresses, ports and
// headers are up to the test. The sink is held here as well as by the emitter, so its events can
// be read after the run.
struct Fixture {
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    http::HttpContext context;

    explicit Fixture(std::string_view config, std::string_view target = "/") {
        context.emitter = std::make_shared<const obs::ObservabilityEmitter>(
            std::vector<std::shared_ptr<obs::ObservabilitySink>>{sink}, std::nullopt);
        context.configuration = layers({host_block(config)});
        http::HttpRequest request;
        request.uri = *http::Uri::parse(target);
        context.request = std::move(request);
    }
};

// The header name is in mixed case here, while the recorded source is expected as x-forwarded-for,
// so the name has to be matched without regard to case.
constexpr std::string_view xff_config =
    "client_ip_from_header X-Forwarded-FOR {\n trusted_proxy 10.0.0.0/8\n}\n";

TEST(ClientIpStage, RewritesFromATrustedPeer) {
    Fixture f(xff_config);
    f.context.remote_address = address("10.1.2.3", 5555);
    f.context.request->headers.append("X-Forwarded-For", "203.0.113.7, 10.1.2.3");
    ClientIpStage stage;
    EXPECT_EQ(run_stage(stage, f.context), core::StageResult(core::StageControl::Continue));
    // Only the IP is replaced; the port stays that of the connection, 5555.
    EXPECT_EQ(f.context.remote_address, address("203.0.113.7", 5555));
    ASSERT_EQ(f.sink->events.size(), 1u);
    EXPECT_EQ(f.sink->events[0].get<obs::MetricEvent>()->name,
              "tarvex.http.server.client_ip_rewrites");
    auto& attributes = *f.context.extensions.get<http::RequestAttributes>();
    // The two attributes are stored as different types, an owned string for the address and a
    // string_view for the source. std::get has to name the stored one, or it throws.
    EXPECT_EQ(std::get<std::string>(attributes.at("tarvex.client_ip.original")), "10.1.2.3");
    EXPECT_EQ(std::get<std::string_view>(attributes.at("tarvex.client_ip.source")),
              "x-forwarded-for");
}

TEST(ClientIpStage, LeavesTheClientAloneOtherwise) {
    struct Case {
        std::string config;
        std::string peer;
        std::string header;
        std::string value;
        std::string client;  // expected afterwards
    };
    const Case cases[] = {
        {std::string(xff_config), "192.0.2.1", "X-Forwarded-For", "203.0.113.7", "192.0.2.1"},
        {"client_ip_from_header x-forwarded-for\n", "10.1.2.3", "X-Forwarded-For", "203.0.113.7",
         "10.1.2.3"},
        {std::string(xff_config), "10.1.2.3", "X-Forwarded-For", "192.0.2.9:80", "10.1.2.3"},
        {std::string(xff_config), "10.1.2.3", "X-Forwarded-For", "01.2.3.4", "10.1.2.3"},
        {std::string(xff_config), "10.1.2.3", "X-Forwarded-For", "203.0.113.7\xC3\xA9", "10.1.2.3"},
        {std::string(xff_config), "::ffff:10.1.2.3", "X-Forwarded-For", " 192.0.2.9 ", "192.0.2.9"},
        {"client_ip_from_header forwarded {\n trusted_proxy 10.0.0.0/8\n}\n", "10.1.2.3",
         "Forwarded", "for=\"[2001:db8::1]\";proto=https", "2001:db8::1"},
        {"client_ip_from_header forwarded {\n trusted_proxy 10.0.0.0/8\n}\n", "10.1.2.3",
         "Forwarded", "FOR=192.0.2.1", "10.1.2.3"},
        {"client_ip_from_header forwarded {\n trusted_proxy 10.0.0.0/8\n}\n", "10.1.2.3",
         "Forwarded", "for=192.0.2.60:4711", "10.1.2.3"},
    };
    for (const Case& c : cases) {
        Fixture f(c.config);
        f.context.remote_address = address(c.peer, 80);
        f.context.request->headers.append(c.header, c.value);
        ClientIpStage stage;
        run_stage(stage, f.context);
        EXPECT_EQ(http::format_ip(f.context.remote_address->ip), c.client) << c.value;
    }
}

TEST(ClientIpStage, ProxiesAppendedByTrustedHopsAreSkippedRightToLeft) {
    Fixture f("client_ip_from_header x-forwarded-for {\n trusted_proxy 10.0.0.0/8\n}\n");
    f.context.remote_address = address("10.0.0.1", 1);
    // The leftmost entry is whatever the client wrote; the right end was added by our proxies.
    f.context.request->headers.append("X-Forwarded-For", "1.1.1.1, 198.51.100.4, 10.0.0.2");
    ClientIpStage stage;
    run_stage(stage, f.context);
    EXPECT_EQ(http::format_ip(f.context.remote_address->ip), "198.51.100.4");
}

// A null block is accepted and gives false. In the last case the directive sits inside a location,
// so looking at the host level alone would miss it.
TEST(ClientIpStage, ApplicableOnlyWhereConfigured) {
    ClientIpStage stage;
    EXPECT_FALSE(stage.is_applicable(nullptr));
    EXPECT_FALSE(stage.is_applicable(host_block("root /srv\n").get()));
    EXPECT_TRUE(stage.is_applicable(
        host_block("location /a {\n client_ip_from_header forwarded\n}\n").get()));
}

TEST(HttpsRedirectStage, RedirectsPlainRequests) {
    struct Case {
        std::string config;
        std::string target;
        std::optional<std::string> host;
        std::uint16_t https_port;
        std::optional<std::string> location;  // none: passes
        bool encrypted = false;
        std::optional<std::string> proto;
    };
    // The old port is dropped and the new one is written only if it is not 443, so 8443 appears.
    // X-Forwarded-Proto matches in any case, but "https " with a trailing space does not count. In
    // h:+8080 the suffix is a port and goes, whereas 70000 is above 65535 and stays part of the
    // host. An empty Host header is still used and leaves the authority empty.
    const Case cases[] = {
        {"", "/a?b=1", "example.com:80", 443, "https://example.com/a?b=1"},
        {"", "/a?b=1", "example.com:80", 443, std::nullopt, true},
        {"", "/x", "example.com", 8443, "https://example.com:8443/x"},
        {"https_redirect false\n", "/x", "example.com", 443, std::nullopt},
        {"https_redirect true\n", "/x", "example.com", 443, "https://example.com/x"},
        {"", "/x", "example.com", 443, std::nullopt, false, "HTTPS"},
        {"", "/x", "example.com", 443, "https://example.com/x", false, "https "},
        {"", "/", "[2001:db8::1]:80", 443, "https://[2001:db8::1]/"},
        {"", "/", "[2001:db8::1]", 443, "https://[2001:db8::1]/"},
        {"", "/p", "", 443,
         "https://"
         "/p"},
        {"", "/p", "h:+8080", 443, "https://h/p"},
        {"", "/p", "h:70000", 443, "https://h:70000/p"},
    };
    for (const Case& c : cases) {
        Fixture f(c.config, c.target);
        f.context.https_port = c.https_port;
        f.context.encrypted = c.encrypted;
        // Port 80 differs from each https_port in the table. If they were equal, the request would
        // count as received on the HTTPS port and pass.
        f.context.local_address = address("192.0.2.10", 80);
        if (c.host) {
            f.context.request->headers.append("Host", *c.host);
        }
        if (c.proto) {
            f.context.request->headers.append("X-Forwarded-Proto", *c.proto);
        }
        HttpsRedirectStage stage;
        auto result = run_stage(stage, f.context);
        ASSERT_TRUE(result) << c.target;
        if (!c.location) {
            EXPECT_EQ(*result, core::StageControl::Continue) << c.target;
            EXPECT_FALSE(f.context.response.has_value());
            continue;
        }
        EXPECT_EQ(*result, core::StageControl::Stop);
        ASSERT_TRUE(f.context.response && f.context.response->as_custom());
        const auto* response = f.context.response->as_custom();
        EXPECT_EQ(response->status, 308);
        EXPECT_EQ(response->headers.find("location"), *c.location) << c.target;
        // The sink belongs to this row's fixture, so the count covers this one redirect.
        EXPECT_EQ(f.sink->events.size(), 1u);
    }
}

// In the first fixture the request arrived on 8443, the HTTPS port itself, so a redirect would
// lead back to the same port. The second never sets an HTTPS port, so there is nowhere to send the
// client.
TEST(HttpsRedirectStage, PassesOnTheHttpsPortAndWithoutOne) {
    Fixture on_port("", "/x");
    on_port.context.https_port = 8443;
    on_port.context.local_address = address("192.0.2.10", 8443);
    Fixture no_port("", "/x");
    for (Fixture* f : {&on_port, &no_port}) {
        HttpsRedirectStage stage;
        EXPECT_EQ(*run_stage(stage, f->context), core::StageControl::Continue);
    }
}

TEST(HttpsRedirectStage, HostFallbacksAndTheReceivedTarget) {
    Fixture f("", "/rewritten?new");
    f.context.https_port = 443;
    f.context.local_address = address("192.0.2.10", 80);
    // The received URI takes precedence over the request's own, which holds /rewritten?new here,
    // so the client is sent back to the target it asked for.
    f.context.received_uri = *http::Uri::parse("/original?q=1");
    auto location = https_redirect_location(f.context);
    // The Result wraps an optional: the first operand rules out an error, the second rules out
    // "not to be redirected".
    ASSERT_TRUE(location && *location);
    EXPECT_EQ(**location, "https://192.0.2.10/original?q=1");
    // Without a Host header the local address was used; once context.host is set, it is preferred.
    f.context.host = "resolved.example";
    EXPECT_EQ(**https_redirect_location(f.context), "https://resolved.example/original?q=1");
}

TEST(BuiltinStages, RegistrationOrdersClientIpFirst) {
    core::TypedRegistries registries;
    register_builtin_stages(registries);
    auto registry = core::registry_get<core::HttpStageRegistry>(registries);
    ASSERT_NE(registry, nullptr);
    auto all = host_block("client_ip_from_header forwarded\n");
    auto stages = core::order_stages(*registry, all.get());
    ASSERT_TRUE(stages);
    ASSERT_EQ(stages->size(), 2u);
    EXPECT_EQ((*stages)[0]->name(), "client_ip_from_header");
    EXPECT_EQ((*stages)[1]->name(), "https_redirect");
    // A block with only root does not configure the client IP stage, which therefore drops out and
    // leaves a single stage.
    auto without = core::order_stages(*registry, host_block("root /srv\n").get());
    ASSERT_TRUE(without);
    ASSERT_EQ(without->size(), 1u);
}

}  // namespace
}  // namespace tarvex::http_server
