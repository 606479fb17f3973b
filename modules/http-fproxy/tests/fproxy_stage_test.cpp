// The `forward_proxy` stage on hand-made contexts: what passes on untouched, the config-error
// record, and a refused CONNECT with its record, count and request attributes.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "modules/http-fproxy/module.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_fproxy {
namespace {

namespace asio = boost::asio;
namespace obs = observability;
using V = core::ServerConfigurationValue;

class CapturingSink final : public obs::ObservabilitySink {
  public:
    void emit(obs::ObservabilityEvent event) override { events.push_back(std::move(event)); }
    void emit_shared(obs::SharedObservabilityEvent event) override { events.push_back(*event); }
    bool wants_traces() const override { return false; }
    bool wants_logs() const override { return true; }
    std::vector<obs::ObservabilityEvent> events;
};

std::string text_of(const std::vector<obs::Attribute>& attributes, std::string_view name) {
    for (const auto& a : attributes)
        if (a.name == name)
            if (auto t = obs::attribute_text(a.value))
                return std::string(*t);
    return "";
}

struct StageRun {
    std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
    core::StageControl control = core::StageControl::Continue;
    bool request_back = false;
    std::optional<std::uint16_t> error_status;
    std::string mode_attribute;
};

StageRun run(core::ServerConfigurationBlock child, std::string method, std::string target) {
    StageRun out;
    core::ServerConfigurationBlock host;
    core::ServerConfigurationDirectiveEntry entry;
    entry.children = std::move(child);
    host.directives_mut()["forward_proxy"].push_back(std::move(entry));
    asio::io_context io;
    auto task = [&]() -> asio::awaitable<void> {
        http::HttpContext context;
        context.configuration = core::LayeredConfiguration(
            std::make_shared<const core::ConfigurationLayers>(core::ConfigurationLayers{
                std::make_shared<const core::ServerConfigurationBlock>(host)}));
        context.emitter = std::make_shared<const obs::ObservabilityEmitter>(
            std::vector<std::shared_ptr<obs::ObservabilitySink>>{out.sink}, std::nullopt);
        http::HttpRequest request;
        request.method = method;
        request.uri = *http::Uri::parse(target);
        context.request = std::move(request);
        ForwardProxyStage stage;
        auto result = co_await stage.run(context);
        EXPECT_TRUE(result.has_value());
        out.control = *result;
        out.request_back = context.request.has_value();
        if (context.response)
            if (auto* e = context.response->as_builtin_error())
                out.error_status = e->status;
        auto& attributes = http::request_attributes_mut(context);
        if (auto it = attributes.find("tarvex.fproxy.mode"); it != attributes.end())
            if (auto t = obs::attribute_text(it->second))
                out.mode_attribute = std::string(*t);
    };
    asio::co_spawn(io, task(), asio::detached);
    io.run();
    return out;
}

core::ServerConfigurationBlock block_with(std::string name, std::vector<V> args) {
    core::ServerConfigurationBlock b;
    core::ServerConfigurationDirectiveEntry e;
    e.args = std::move(args);
    b.directives_mut()[name].push_back(std::move(e));
    return b;
}

TEST(ForwardProxyStage, OrdinaryRequestsPassUntouched) {
    StageRun r = run(block_with("allow_domains", {V::string("*")}), "GET", "/index.html");
    EXPECT_EQ(r.control, core::StageControl::Continue);
    EXPECT_TRUE(r.request_back);
    EXPECT_TRUE(r.sink->events.empty());
    EXPECT_EQ(r.mode_attribute, "");
}

TEST(ForwardProxyStage, ConfigErrorIsLoggedAndPassesOn) {
    StageRun r = run(block_with("http_version", {V::string("2.0")}), "CONNECT", "example.com:443");
    EXPECT_EQ(r.control, core::StageControl::Continue);
    EXPECT_TRUE(r.request_back);
    ASSERT_EQ(r.sink->events.size(), 1u);
    const auto* log = r.sink->events[0].get<obs::LogEvent>();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->level, obs::log_level::Error);
    EXPECT_EQ(log->message,
              "Forward proxy config error: Invalid `http_version`: 2.0. Expected 1.0 or 1.1");
    EXPECT_EQ(log->target, "tarvex-http-fproxy");
}

TEST(ForwardProxyStage, ConnectDisabled) {
    StageRun r =
        run(block_with("connect_method", {V::boolean(false)}), "CONNECT", "example.com:443");
    EXPECT_EQ(r.control, core::StageControl::Stop);
    EXPECT_EQ(r.error_status, 403);
    EXPECT_EQ(r.mode_attribute, "tunnel");
    ASSERT_EQ(r.sink->events.size(), 2u);
    const auto* log = r.sink->events[0].get<obs::LogEvent>();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->level, obs::log_level::Warn);
    EXPECT_EQ(text_of(log->attributes, "error.type"), "connect_disabled");
    const auto* metric = r.sink->events[1].get<obs::MetricEvent>();
    ASSERT_NE(metric, nullptr);
    EXPECT_EQ(metric->name, "tarvex.forward_proxy.requests");
    EXPECT_EQ(text_of(metric->attributes, "tarvex.forward_proxy.mode"), "connect");
    EXPECT_EQ(text_of(metric->attributes, "tarvex.forward_proxy.result"), "connect_disabled");
    EXPECT_EQ(text_of(metric->attributes, "error.type"), "");
}

// An HTTP/1.x CONNECT without the connection's upgrade handle (the server holds none for one
// that carried content) is refused before any check: a 200 would open no tunnel.
TEST(ForwardProxyStage, Http1ConnectThatCannotTunnelIsRefused) {
    StageRun r = run(block_with("allow_domains", {V::string("*")}), "CONNECT", "example.com:443");
    EXPECT_EQ(r.control, core::StageControl::Stop);
    EXPECT_EQ(r.error_status, 400);
    EXPECT_EQ(r.mode_attribute, "tunnel");
    ASSERT_EQ(r.sink->events.size(), 2u);
    const auto* log = r.sink->events[0].get<obs::LogEvent>();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(text_of(log->attributes, "error.type"), "bad_request");
    EXPECT_EQ(log->message, "CONNECT request with content cannot open a tunnel");
    const auto* metric = r.sink->events[1].get<obs::MetricEvent>();
    ASSERT_NE(metric, nullptr);
    EXPECT_EQ(text_of(metric->attributes, "tarvex.forward_proxy.result"), "bad_request");
}

TEST(ForwardProxyStage, RunsBeforeTheReverseProxy) {
    ForwardProxyStage stage;
    EXPECT_EQ(stage.constraints(),
              (std::vector<core::StageConstraint>{core::StageConstraint::before("reverse_proxy")}));
    core::ServerConfigurationBlock off = block_with("forward_proxy", {V::boolean(false)});
    EXPECT_TRUE(stage.is_applicable(&off));
    EXPECT_FALSE(stage.is_applicable(nullptr));
    core::ServerConfigurationBlock other = block_with("proxy", {V::string("http://a")});
    EXPECT_FALSE(stage.is_applicable(&other));
}

}  // namespace
}  // namespace tarvex::http_fproxy
