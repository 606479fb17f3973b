// The cost of request handling itself, without sockets: a request that no stage answers (the
// built-in 404 page) and one that a stage answers with a small fixed response, each with and
// without a sink that takes every event.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "modules/http-server/handler/request_handler.hpp"

namespace {

namespace asio = boost::asio;
namespace hs = tarvex::http_server;
namespace obs = tarvex::observability;
using namespace tarvex;

// Answers every lookup alike: one layer list holding a single empty server block, built once in
// the constructor. An iteration therefore pays for wrapping that list in a match, not for
// searching a tree. The overrides are const and change no member, so one object serves the whole
// run.
class OneConfiguration final : public hs::ConfigurationResolver {
  public:
    OneConfiguration()
        : layers_(std::make_shared<const core::ConfigurationLayers>(core::ConfigurationLayers{
              std::make_shared<const core::ServerConfigurationBlock>()})) {}
    std::optional<hs::ConfigurationMatch> resolve(const std::optional<asio::ip::address>&,
                                                  std::string_view, std::string_view,
                                                  const http::HttpContext&) const override {
        hs::ConfigurationMatch match;
        match.configuration = core::LayeredConfiguration(layers_, 0, 0);
        return match;
    }
    // No error status has a configuration of its own here, so the unanswered case gets none for
    // its 404.
    std::optional<core::LayeredConfiguration> resolve_error(
        const std::optional<asio::ip::address>&, std::string_view, std::string_view, std::uint16_t,
        const http::HttpContext&) const override {
        return std::nullopt;
    }
    const core::ServerConfigurationBlock* global_layer() const override { return nullptr; }

  private:
    std::shared_ptr<const core::ConfigurationLayers> layers_;
};

// Sets a fixed plain-text response in the context and stops. It awaits nothing and keeps no state,
// so the one instance can serve every iteration.
class SmallResponse final : public core::HttpStage {
  public:
    std::string_view name() const override { return "small"; }
    std::vector<core::StageConstraint> constraints() const override { return {}; }
    asio::awaitable<core::StageResult> run(http::HttpContext& context) override {
        http::HttpResponseMessage response;
        response.headers.append("Content-Type", "text/plain");
        // Written by hand, so it must change with the body: "Hello, world!" is 5 + 1 + 1 + 5 + 1 =
        // 13 bytes.
        response.headers.append("Content-Length", "13");
        response.body = http::HttpBody::from_buffer("Hello, world!");
        context.response = http::HttpResponse::custom(std::move(response));
        // The return value carries only the control decision; the response has to be in the
        // context before this point.
        co_return core::StageControl::Stop;
    }
};

// Overrides both ways of delivery, by value and shared, and hands each event's address to
// DoNotOptimize so that the compiler cannot drop the work of making it.
class DiscardingSink final : public obs::ObservabilitySink {
  public:
    void emit(obs::ObservabilityEvent event) override { benchmark::DoNotOptimize(&event); }
    void emit_shared(obs::SharedObservabilityEvent event) override {
        benchmark::DoNotOptimize(event.get());
    }
    bool wants_traces() const override { return true; }
    bool wants_logs() const override { return true; }
};

// Body of all four rows. Port, stages, emitter and URI are made once; the inputs are filled anew
// in each iteration because the handler consumes them by move, so every row's time includes that
// filling.
void run_requests(benchmark::State& state, bool answered, bool sinks) {
    hs::PortHandles port;
    port.resolver = std::make_shared<OneConfiguration>();
    auto stages = std::make_shared<hs::HttpStages>();
    if (answered) {
        stages->push_back(std::make_shared<SmallResponse>());
    }
    // Without the stage this is an empty list, not a null pointer.
    port.stages = stages;
    obs::ObservabilityEmitter emitter;
    if (sinks) {
        emitter = obs::ObservabilityEmitter({std::make_shared<DiscardingSink>()}, std::nullopt);
    }
    const http::Uri uri = *http::Uri::parse("/static/app.js?v=3");
    // The hint of 1 tells Asio that a single thread runs this context.
    asio::io_context io(1);
    for (auto _ : state) {
        hs::RequestEntryInputs in;
        in.request.uri = uri;
        in.request.headers.append("Host", "example.com");
        in.request.headers.append("User-Agent", "bench/1.0");
        in.request.headers.append("Accept", "*/*");
        in.host = "example.com";
        in.emitter = emitter;
        in.local_address = http::SocketAddress{asio::ip::make_address("127.0.0.1"), 8080};
        in.remote_address = http::SocketAddress{asio::ip::make_address("127.0.0.1"), 50000};
        in.port = port;
        // This only queues the coroutine; the request is handled inside io.run() below.
        asio::co_spawn(
            io,
            [in = std::move(in)]() mutable -> asio::awaitable<void> {
                // The lambda is mutable for this move: in a const closure std::move(in) would
                // yield a const object, which cannot be moved from.
                auto response = co_await hs::handle_request(std::move(in));
                benchmark::DoNotOptimize(response);
            },
            asio::detached);
        // Returns once the context has no work left, so one iteration covers one request to its
        // end.
        io.run();
        // Running out of work leaves the context stopped. Without the restart the next run() would
        // return at once and later iterations would handle no request.
        io.restart();
    }
}

void BM_NoOpRequest404(benchmark::State& state) {
    run_requests(state, false, false);
}
// Differs from the row before it only in the sink, so the gap between the two is the cost of
// telemetry.
void BM_NoOpRequest404WithTelemetry(benchmark::State& state) {
    run_requests(state, false, true);
}
void BM_SmallStaticResponse(benchmark::State& state) {
    run_requests(state, true, false);
}
void BM_SmallStaticResponseWithTelemetry(benchmark::State& state) {
    run_requests(state, true, true);
}

BENCHMARK(BM_NoOpRequest404);
BENCHMARK(BM_NoOpRequest404WithTelemetry);
BENCHMARK(BM_SmallStaticResponse);
BENCHMARK(BM_SmallStaticResponseWithTelemetry);

}  // namespace
