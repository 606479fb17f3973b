// The stage run in process against real sockets, its records and metrics caught by a sink of
// the test's own: the error path of a refused connect, and a truncated body.

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "modules/http-proxy/proxy_loader.hpp"
#include "modules/http-proxy/reverse_proxy_stage.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_proxy {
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

    std::vector<const obs::LogEvent*> logs() const {
        std::vector<const obs::LogEvent*> out;
        for (const auto& e : events)
            if (const auto* log = e.get<obs::LogEvent>())
                out.push_back(log);
        return out;
    }
    const obs::MetricEvent* metric(std::string_view name) const {
        for (const auto& e : events)
            if (const auto* m = e.get<obs::MetricEvent>(); m && m->name == name)
                return m;
        return nullptr;
    }
    std::vector<obs::ObservabilityEvent> events;
};

std::string text_of(const std::vector<obs::Attribute>& attributes, std::string_view name) {
    for (const auto& a : attributes)
        if (a.name == name)
            if (auto t = obs::attribute_text(a.value))
                return std::string(*t);
    return "";
}

std::uint16_t unused_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

struct StageRun {
    std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
    std::optional<http::HttpResponse> response;
    std::string body;
    bool body_failed = false;
};

// Runs the stage for GET /x against `url` and reads the whole response body. `lines` follow the
// request's host line; `trace` is the request's trace identity.
StageRun run_stage(const std::string& url,
                   const std::vector<std::pair<std::string, std::string>>& lines = {},
                   std::optional<http::RequestTrace> trace = std::nullopt) {
    StageRun run;
    core::ServerConfigurationBlock host;
    core::ServerConfigurationDirectiveEntry proxy;
    proxy.args.push_back(V::string(url));
    host.directives_mut()["proxy"].push_back(std::move(proxy));
    asio::io_context io;
    auto task = [&]() -> asio::awaitable<void> {
        http::HttpContext context;
        context.configuration = core::LayeredConfiguration(
            std::make_shared<const core::ConfigurationLayers>(core::ConfigurationLayers{
                std::make_shared<const core::ServerConfigurationBlock>(host)}));
        context.emitter = std::make_shared<const obs::ObservabilityEmitter>(
            std::vector<std::shared_ptr<obs::ObservabilitySink>>{run.sink}, std::nullopt);
        http::HttpRequest request;
        request.uri = *http::Uri::parse("/x");
        request.headers.append("host", "example.test");
        for (const auto& [name, value] : lines)
            request.headers.append(name, value);
        context.request = std::move(request);
        if (trace)
            context.extensions.insert(*trace);
        context.remote_address = http::SocketAddress{asio::ip::make_address("192.0.2.7"), 5000};
        context.local_address = http::SocketAddress{asio::ip::make_address("127.0.0.1"), 80};
        ReverseProxyStage stage(std::make_shared<ProxySharedState>());
        auto result = co_await stage.run(context);
        EXPECT_TRUE(result && *result == core::StageControl::Stop);
        if (auto* message = context.response->as_custom()) {
            for (;;) {
                auto chunk = co_await message->body.next_chunk();
                if (!chunk) {
                    run.body_failed = true;
                    break;
                }
                if (!*chunk)
                    break;
                run.body += **chunk;
            }
            // Dropped here, while its connection's context still runs.
            message->body = {};
        }
        run.response = std::move(context.response);
    };
    asio::co_spawn(io, task(), [&](std::exception_ptr e) {
        if (e)
            std::rethrow_exception(e);
        io.stop();
    });
    io.run();
    return run;
}

TEST(ReverseProxyStage, RefusedConnectIsReportedAndAnswered502) {
    const std::uint16_t port = unused_port();
    StageRun run = run_stage("http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(run.response && run.response->as_builtin_error());
    EXPECT_EQ(run.response->as_builtin_error()->status, 502);
    // The connect fails, the same backend is tried once more after the pause, then the request
    // fails.
    auto logs = run.sink->logs();
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs[0]->target, "tarvex-http-proxy");
    EXPECT_EQ(logs[0]->level, obs::log_level::Warn);
    EXPECT_EQ(logs[0]->summary.view(), "Reverse proxy: TCP connect to backend failed");
    EXPECT_EQ(text_of(logs[0]->attributes, "upstream.address"),
              "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(logs[1]->summary.view(), "Reverse proxy: retrying same upstream");
    EXPECT_EQ(logs[2]->summary.view(), "Reverse proxy: TCP connect to backend failed");
    EXPECT_EQ(logs[3]->target, "tarvex-http-proxy");
    EXPECT_EQ(logs[3]->level, obs::log_level::Error);
    EXPECT_EQ(
        logs[3]->message.rfind("Reverse proxy: Bad gateway \u2014 upstream: http://127.0.0.1:" +
                                   std::to_string(port) + ": Connect failed: TCP connect failed: ",
                               0),
        0u);
    EXPECT_EQ(logs[3]->summary.view(), "Reverse proxy: connect failed");
    EXPECT_EQ(text_of(logs[3]->attributes, "error.type"), "connect_failed");
    const auto* failures = run.sink->metric("tarvex.proxy.failures");
    ASSERT_NE(failures, nullptr);
    EXPECT_EQ(std::get<std::uint64_t>(failures->value), 1u);
    EXPECT_EQ(run.sink->metric("tarvex.proxy.requests"), nullptr);
}

TEST(ReverseProxyStage, TruncatedBodyReachesTheClientAndIsReportedOnce) {
    asio::io_context server_io;
    asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::string received_head;
    std::thread backend([&] {
        asio::ip::tcp::socket socket(server_io);
        acceptor.accept(socket);
        asio::streambuf head;
        asio::read_until(socket, head, "\r\n\r\n");
        received_head.assign(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        asio::write(socket,
                    asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n") +
                                 std::string(400, 'x')));
        socket.close();
    });
    StageRun run = run_stage("http://127.0.0.1:" + std::to_string(port) + "/app/");
    backend.join();
    ASSERT_TRUE(run.response && run.response->as_custom());
    EXPECT_EQ(run.response->as_custom()->status, 200);
    EXPECT_EQ(run.body, std::string(400, 'x'));
    // The bytes that came, then the end of the body; the shortfall is the proxy's to report.
    EXPECT_FALSE(run.body_failed);
    // The target is the backend's base path and the request's path; forwarding headers name
    // the client.
    EXPECT_EQ(received_head.rfind("GET /app/x HTTP/1.1\r\n", 0), 0u) << received_head;
    EXPECT_NE(received_head.find("x-forwarded-for: 192.0.2.7\r\n"), std::string::npos);
    EXPECT_NE(received_head.find("forwarded: for=192.0.2.7;proto=http;by=127.0.0.1\r\n"),
              std::string::npos);
    EXPECT_NE(run.sink->metric("tarvex.proxy.requests"), nullptr);
    EXPECT_NE(run.sink->metric("tarvex.proxy.pool.miss"), nullptr);
    const auto* truncated = run.sink->metric("tarvex.proxy.upstream.response_truncated");
    ASSERT_NE(truncated, nullptr);
    EXPECT_EQ(std::get<std::uint64_t>(truncated->value), 1u);
    auto logs = run.sink->logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]->message, "Upstream response ended prematurely: received 400/1000 bytes");
    EXPECT_EQ(logs[0]->summary.view(), "Upstream response truncated");
}

// Accepts one connection, keeps the request head it reads and answers with `answer`.
class HeadCatcher {
  public:
    explicit HeadCatcher(std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        : answer_(std::move(answer)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket);
            asio::streambuf head;
            asio::read_until(socket, head, "\r\n\r\n");
            this->head.assign(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
            asio::write(socket, asio::buffer(answer_));
            socket.close();
        });
    }
    void join() { thread_.join(); }
    // The head's field lines, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::size_t at = head.find("\r\n") + 2;
        for (std::size_t end; (end = head.find("\r\n", at)) != std::string::npos && end > at;
             at = end + 2)
            out.push_back(head.substr(at, end - at));
        return out;
    }

    std::uint16_t port = 0;
    std::string head;

  private:
    std::string answer_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

TEST(ReverseProxyStage, ForwardingLinesReplaceTheClientsOrFollowTheHead) {
    http::RequestTrace trace;
    trace.trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
    trace.span_id = "00f067aa0ba902b7";
    trace.sampled = 1;
    const std::string traceparent =
        "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
    using Lines = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Lines sent;
        std::vector<std::string> forwarded;
    };
    const Case cases[] = {
        {{{"accept", "*/*"}},
         {"host: example.test", "accept: */*", "x-forwarded-for: 192.0.2.7",
          "forwarded: for=192.0.2.7;proto=http;by=127.0.0.1", "x-real-ip: 192.0.2.7",
          "x-forwarded-proto: http", traceparent}},
        // An untrusted client's lines are replaced where their first one stood; a second line
        // of a name goes, and so do trace lines the client sent.
        {{{"X-Real-IP", "198.51.100.1"},
          {"x-forwarded-for", "198.51.100.2"},
          {"Tracestate", "a=1"},
          {"accept", "*/*"},
          {"x-forwarded-for", "198.51.100.3"},
          {"X-Forwarded-Proto", "https"},
          {"Forwarded", "for=198.51.100.4"},
          {"traceparent", "00-bogus"},
          {"baggage", "k=v"}},
         {"host: example.test", "X-Real-IP: 192.0.2.7", "x-forwarded-for: 192.0.2.7", "accept: */*",
          "X-Forwarded-Proto: http", "Forwarded: for=192.0.2.7;proto=http;by=127.0.0.1",
          traceparent}},
    };
    for (const Case& c : cases) {
        HeadCatcher backend;
        StageRun run = run_stage("http://127.0.0.1:" + std::to_string(backend.port), c.sent, trace);
        backend.join();
        ASSERT_TRUE(run.response && run.response->as_custom());
        EXPECT_EQ(backend.lines(), c.forwarded) << backend.head;
    }
}

TEST(ReverseProxyStage, ConnectionFieldsAndTheNamesTheyListStayWithTheBackend) {
    struct Case {
        std::string answer;
        std::vector<std::pair<std::string, std::string>> passed;
        std::string body;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: "
         "timeout=5\r\nUpgrade: h2c\r\nX-Kept: 2\r\nProxy-Connection: keep-alive\r\n"
         "Content-Length: 2\r\nConnection: te, Trailer\r\nTrailer: x\r\nTe: y\r\n\r\nok",
         {{"x-kept", "2"}, {"content-length", "2"}},
         "ok"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\nClose: "
         "x\r\nX-Kept: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         {{"x-kept", "3"}},
         "abc"},
    };
    for (const Case& c : cases) {
        HeadCatcher backend(c.answer);
        StageRun run = run_stage("http://127.0.0.1:" + std::to_string(backend.port));
        backend.join();
        ASSERT_TRUE(run.response && run.response->as_custom());
        std::vector<std::pair<std::string, std::string>> passed;
        for (const http::HeaderField& field : run.response->as_custom()->headers)
            passed.emplace_back(field.name, field.value);
        EXPECT_EQ(passed, c.passed) << c.answer;
        EXPECT_EQ(run.body, c.body);
    }
}

}  // namespace
}  // namespace tarvex::http_proxy
