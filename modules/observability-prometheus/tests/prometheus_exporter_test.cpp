/*
 * Exercises the Prometheus exporter module from configuration to network to reload, calling its
 * functions directly and, for timeouts, over real loopback sockets. The helpers build
 * configuration trees in memory, so no configuration file is parsed. The timeout tests drive
 * server and client on one io_context in the test's own thread, which means that server code
 * advances only inside run_for, and that a context which was stopped needs restart before it runs
 * again. The loader test uses no sockets: it publishes a ReloadStatus, loads, finishes the reload
 * and then looks at which cancellation token is running.
 */
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/module.hpp"
#include "core/reload_status.hpp"
#include "modules/observability-prometheus/prometheus_config.hpp"
#include "modules/observability-prometheus/prometheus_exporter.hpp"
#include "modules/observability-prometheus/prometheus_loader.hpp"
#include "modules/observability-prometheus/scrape_endpoint.hpp"
#include "types/observability/observability_blocks.hpp"

namespace tarvex::prometheus {
namespace {

namespace asio = boost::asio;
namespace obs = observability;
using core::ServerConfigurationValue;

// Without children the entry is a plain directive with arguments only; passing a block, even an
// empty one, makes it a directive with a nested block.
core::ServerConfigurationDirectiveEntry entry(
    std::vector<ServerConfigurationValue> args,
    std::optional<core::ServerConfigurationBlock> children = {}) {
    return {std::move(args), std::move(children), {}};
}

// Entries that share a name are appended to one list in the order given, so a repeated name stands
// for a repeated directive instead of overwriting the first.
core::ServerConfigurationBlock block(
    std::vector<std::pair<std::string, core::ServerConfigurationDirectiveEntry>> entries) {
    core::ServerConfigurationBlock b;
    auto& map = b.directives_mut();
    for (auto& [name, e] : entries)
        map[name].push_back(std::move(e));
    return b;
}

ServerConfigurationValue str(std::string s) {
    return ServerConfigurationValue::string(std::move(s));
}

TEST(PrometheusConfig, ReadingFallsBackSilently) {
    auto defaults = read_prometheus_config(block({}));
    EXPECT_EQ(store_key(defaults), "127.0.0.1:8889|text");
    EXPECT_FALSE(defaults.auth_token);
    EXPECT_FALSE(defaults.native_histograms);
    EXPECT_TRUE(defaults.baggage_rules.empty());

    struct Case {
        ServerConfigurationValue listen;
        std::string key;
    };
    // A rejected value loses its port as well: "localhost:9100" gives port 8889, not 9100, because
    // the whole default address is used. A host name, a port above 65535, an IPv6 address without
    // brackets, a missing port and a bare number all end there without an error. The wildcard
    // "[::]" is kept as written.
    const Case cases[] = {
        {str("localhost:9100"), "127.0.0.1:8889|text"},
        {str("[::1]:9100"), "[::1]:9100|text"},
        {str("[::]:9100"), "[::]:9100|text"},
        {str("10.0.0.1:70000"), "127.0.0.1:8889|text"},
        {str("::1:9100"), "127.0.0.1:8889|text"},
        {str("1.2.3.4:"), "127.0.0.1:8889|text"},
        {ServerConfigurationValue::number(9100), "127.0.0.1:8889|text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            store_key(read_prometheus_config(block({{"endpoint_listen", entry({c.listen})}}))),
            c.key);

    // Must run before the read, which resolves the interpolation. The parts join as "x-" +
    // "from-env" + nothing, since an unset variable adds no text and does not void the token;
    // TARVEX_TEST_UNSET must therefore be absent from the environment of the test run. The last
    // argument replaces a value that is already set.
    setenv("TARVEX_TEST_TOKEN", "from-env", 1);
    auto config = read_prometheus_config(block({
        {"endpoint_format", entry({str("")})},
        {"endpoint_auth_token",
         entry({ServerConfigurationValue::interpolated(
             {core::InterpolationPart::literal("x-"),
              core::InterpolationPart::variable("env.TARVEX_TEST_TOKEN"),
              core::InterpolationPart::variable("env.TARVEX_TEST_UNSET")})})},
        {"endpoint_native_histograms", entry({})},
        {"baggage",
         entry({},
               block({{"key", entry({str("tenant")},
                                    block({{"attribute", entry({str("tenant_id")})},
                                           {"max_distinct",
                                            entry({ServerConfigurationValue::number(50)})}}))}}))},
    }));
    EXPECT_EQ(config.format, "");
    EXPECT_EQ(config.auth_token, "x-from-env");
    // The directive was given without an argument, and naming it alone does not switch the feature
    // on.
    EXPECT_FALSE(config.native_histograms);
    ASSERT_EQ(config.baggage_rules.size(), 1u);
    EXPECT_EQ(config.baggage_rules[0].key, "tenant");
    EXPECT_EQ(config.baggage_rules[0].attribute, "tenant_id");
    EXPECT_EQ(config.baggage_rules[0].max_distinct, 50u);
}

TEST(PrometheusConfig, BaggageCaps) {
    struct Case {
        std::optional<ServerConfigurationValue> cap;
        std::optional<std::uint64_t> expected;
    };
    // A cap that is present but not a number falls back to 100, as with true or "x", while false
    // and a missing directive both mean no cap. Only the numeric case carries its own value
    // through.
    const Case cases[] = {
        {ServerConfigurationValue::number(2), 2},
        {ServerConfigurationValue::boolean(true), 100},
        {ServerConfigurationValue::boolean(false), std::nullopt},
        {str("x"), 100},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto key_block = c.cap ? block({{"max_distinct", entry({*c.cap})}}) : block({});
        auto config = read_prometheus_config(
            block({{"baggage", entry({}, block({{"key", entry({str("k")}, key_block)}}))}}));
        // Stops here if the rule was dropped, since the next line indexes the first element.
        ASSERT_EQ(config.baggage_rules.size(), 1u);
        EXPECT_EQ(config.baggage_rules[0].max_distinct, c.expected);
    }
}

TEST(ScrapeEndpoint, TokenAndPathTable) {
    auto registry = std::make_shared<MetricRegistry>();
    auto metrics = ScrapeMetrics::register_in(*registry);
    ScrapeEndpointState state("text", registry, metrics, std::string("tok"));
    struct Case {
        std::string target;
        std::optional<std::string> authorization;
        unsigned status;
    };
    // The token is checked before the path: "/x" without a header gives 401, not 404, so an
    // unauthenticated client can't learn which paths exist. The query is ignored for matching, but
    // a trailing slash is not. The header must match exactly, including the case of the scheme and
    // the single space; "to" and "tokk" are one byte short and one byte long.
    const Case cases[] = {
        {"/metrics", "Bearer tok", 200},  {"/metrics?a=b", "Bearer tok", 200},
        {"/metrics", std::nullopt, 401},  {"/metrics", "Bearer to", 401},
        {"/metrics", "Bearer tokk", 401}, {"/metrics", "bearer tok", 401},
        {"/metrics", "Bearer  tok", 401}, {"/metrics", "Bearer t\xc3\xb6k", 401},
        {"/x", std::nullopt, 401},        {"/", "Bearer tok", 404},
        {"", "Bearer tok", 404},          {"/metrics/", "Bearer tok", 404},
    };
    for (const auto& c : cases) {
        auto response = handle_scrape_request(
            state, c.target,
            c.authorization ? std::optional<std::string_view>(*c.authorization) : std::nullopt);
        EXPECT_EQ(response.status, c.status) << c.target << " " << c.authorization.value_or("-");
        EXPECT_EQ(response.www_authenticate, c.status == 401);
    }
    // A token that is configured but empty still demands authentication and matches nothing,
    // unlike an absent token, which opens the endpoint as the next state shows.
    ScrapeEndpointState empty("text", registry, metrics, std::string());
    EXPECT_EQ(handle_scrape_request(empty, "/metrics", "Bearer ").status, 401u);
    ScrapeEndpointState open("protobuf", registry, metrics, std::nullopt);
    auto response = handle_scrape_request(open, "/metrics", std::nullopt);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.content_type, kProtobufContentType);
}

// A connection that sends no head is closed once the head timeout has passed.
TEST(ScrapeEndpoint, HeadTimeoutClosesTheConnection) {
    asio::io_context io;
    auto registry = std::make_shared<MetricRegistry>();
    auto state = std::make_shared<ScrapeEndpointState>(
        "text", registry, ScrapeMetrics::register_in(*registry), std::nullopt);
    state->head_timeout = std::chrono::milliseconds(200);
    // Binding to port 0 lets the system pick a free port. The probe is closed again so that the
    // endpoint can bind the same address.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto address = probe.local_endpoint();
    probe.close();
    auto generation = core::CancellationToken::create();
    start_scrape_endpoint(io.get_executor(), state, address, generation, nullptr);
    // Lets the endpoint start listening. The connect below blocks this thread, so no handler runs
    // meanwhile; it succeeds because the system completes connections for a listening socket
    // before they are accepted.
    io.run_for(std::chrono::milliseconds(50));

    asio::ip::tcp::socket client(io);
    client.connect(address);
    // Stops in the middle of the request line, so the blank line that ends a head never comes.
    client.write_some(asio::buffer(std::string_view("GET /metr")));
    auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> closed;
    std::array<char, 16> buffer;
    // Only an error, such as end of file, counts as closing. If the server sent bytes instead,
    // closed would stay empty and the assertion below would fail. Stopping the context ends the
    // five second run early.
    client.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t) {
        if (ec)
            closed = std::chrono::steady_clock::now();
        io.stop();
    });
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(closed);
    EXPECT_LT(*closed - start, std::chrono::seconds(2));
    // The handler stopped the context, so without restart the last run would return at once and
    // the cancelled endpoint would get no chance to wind down.
    io.restart();
    generation->cancel();
    io.run_for(std::chrono::milliseconds(50));
}

// A client that asks for scrapes and never reads the answers is let go after the write
// timeout; without one its connection, and the exposition it holds, stayed for good.
TEST(ScrapeEndpoint, AClientThatStopsReadingIsLetGo) {
    asio::io_context io;
    auto registry = std::make_shared<MetricRegistry>();
    auto state = std::make_shared<ScrapeEndpointState>(
        "text", registry, ScrapeMetrics::register_in(*registry), std::nullopt);
    state->write_timeout = std::chrono::milliseconds(200);
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto address = probe.local_endpoint();
    probe.close();
    auto generation = core::CancellationToken::create();
    start_scrape_endpoint(io.get_executor(), state, address, generation, nullptr);
    io.run_for(std::chrono::milliseconds(50));

    asio::ip::tcp::socket client(io);
    client.open(asio::ip::tcp::v4());
    // Set between open and connect: the socket must exist first, and a small buffer in place
    // before the handshake limits how much the server can send to a client that does not read.
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect(address);
    const std::string one = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    constexpr std::size_t kRequests = 4000;
    // Pipelines 4000 requests of 34 bytes, 136000 bytes in all, on one connection. The string must
    // outlive the asynchronous write, because asio::buffer only refers to it.
    std::string requests;
    for (std::size_t i = 0; i < kRequests; ++i)
        requests += one;
    asio::async_write(client, asio::buffer(requests),
                      [](boost::system::error_code, std::size_t) {});
    // Long enough for the answers to fill the socket buffers and for the write timeout to pass.
    io.run_for(std::chrono::seconds(2));

    std::size_t answers = 0;
    std::string tail;
    bool ended = false;
    std::array<char, 65536> buffer;
    // A std::function, since the handler calls it again to queue the next read and a lambda held
    // by auto can't name itself.
    std::function<void()> read = [&] {
        client.async_read_some(
            asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
                if (ec) {
                    ended = true;
                    io.stop();
                    return;
                }
                tail.append(buffer.data(), n);
                // Each text exposition ends with this six byte marker. What follows it stays in
                // tail, so a marker split across two reads, "# E" and then "OF\n", is still
                // counted once.
                for (std::size_t at; (at = tail.find("# EOF\n")) != std::string::npos;) {
                    ++answers;
                    tail.erase(0, at + 6);
                }
                read();
            });
    };
    read();
    io.restart();
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(ended);
    // Answers already held in socket buffers can still arrive after the server gives up, so some
    // are expected; all 4000 would mean that the connection had never been dropped.
    EXPECT_LT(answers, kRequests);
    io.restart();
    generation->cancel();
    io.run_for(std::chrono::milliseconds(50));
}

// Reloads are all or nothing: the running generation's token is cancelled only when the next
// generation has started, and what a failed generation started is stopped instead.
TEST(GenerationLoader, TokensFollowTheReloadOutcome) {
    PrometheusLoader loader;
    auto registries = std::make_shared<core::TypedRegistries>();
    auto configuration = std::make_shared<core::ServerConfiguration>();
    configuration->global_config = std::make_shared<const core::ServerConfigurationBlock>(
        block({{"observability", entry({}, block({{"provider", entry({str("prometheus")})}}))}}));

    // Plays one reload from start to end. The status is published before load so that the loader
    // can follow this reload, and an error is set before finished is cancelled, because that
    // cancellation is what settles the outcome. The token is read right after cancel returns, so
    // the loader must have reacted by then.
    auto generation = [&](bool fails, std::shared_ptr<core::CancellationToken>& token) {
        auto status = std::make_shared<core::ReloadStatus>();
        core::reload_status().exchange(status);
        core::ModuleList modules;
        EXPECT_TRUE(loader.load(registries, modules, configuration));
        EXPECT_EQ(modules.size(), 1u);
        auto module = core::module_cast<PrometheusModule>(modules.front());
        EXPECT_TRUE(module);
        if (fails)
            status->set_error("broken");
        status->finished->cancel();
        token = loader.running_token();
    };

    std::shared_ptr<core::CancellationToken> first, second, third;
    generation(false, first);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->is_cancelled());
    generation(true, second);  // failed: the first keeps serving
    // The loader still reports the old token, so the failed generation never became the running
    // one.
    EXPECT_EQ(second, first);
    EXPECT_FALSE(first->is_cancelled());
    generation(false, third);
    EXPECT_NE(loader.running_token(), first);
    EXPECT_TRUE(first->is_cancelled());
    EXPECT_FALSE(loader.running_token()->is_cancelled());

    // A generation without any block still ends the running consumer.
    auto none = std::make_shared<core::ServerConfiguration>();
    auto status = std::make_shared<core::ReloadStatus>();
    core::reload_status().exchange(status);
    // Taken before the load, so that the test still holds the old generation's token once the
    // reload has finished.
    auto running = loader.running_token();
    core::ModuleList modules;
    EXPECT_TRUE(loader.load(registries, modules, none));
    EXPECT_TRUE(modules.empty());
    status->finished->cancel();
    EXPECT_TRUE(running->is_cancelled());
}

}  // namespace
}  // namespace tarvex::prometheus
