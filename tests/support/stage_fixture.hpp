/*
 * Turns configuration text into layered host blocks and runs a stage's coroutine to its end on the
 * calling thread. StageFixture sends its texts through parse_layer and puts the layers, an emitter
 * over its recording sink and the parsed request target into one context. Both run calls work on
 * that same context, so a change made by the first is there for the second. What the stage emits
 * collects in the sink, where a test reads it by type once the run is over.
 */
#pragma once

// For the unit tests of request stages: a request context over a configuration written in the
// native language, with a sink that records what the stages emit.

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/stage.hpp"
#include "tarvexconf/parser.hpp"
#include "tarvexconf/translation.hpp"
#include "types/http/http_context.hpp"
#include "types/http/ip_address.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::testing {

namespace obs = observability;

class RecordingSink final : public obs::ObservabilitySink {
  public:
    void emit(obs::ObservabilityEvent event) override { events.push_back(std::move(event)); }
    // Stores the event itself and not the handle, so events from both paths lie in one list and
    // can be searched alike.
    void emit_shared(obs::SharedObservabilityEvent event) override { events.push_back(*event); }
    bool wants_traces() const override { return true; }
    bool wants_logs() const override { return true; }

    // Gives the events that hold a T, in the order they arrived. The pointers lead into the events
    // vector, so another emit may reallocate it and leave them dangling: call this after the stage
    // has run.
    template <typename T>
    std::vector<const T*> of() const {
        std::vector<const T*> out;
        for (const auto& e : events) {
            if (const T* v = e.get<T>()) {
                out.push_back(v);
            }
        }
        return out;
    }
    std::vector<std::string_view> metric_names() const {
        std::vector<std::string_view> out;
        for (const auto* m : of<obs::MetricEvent>()) {
            out.push_back(m->name);
        }
        return out;
    }
    std::vector<obs::ObservabilityEvent> events;
};

// One layer: `body` read as a host block.
inline std::shared_ptr<const core::ServerConfigurationBlock> parse_layer(std::string_view body) {
    // The line break before the closing brace keeps it off the last line of the body.
    auto doc = tarvexconf::parse_document("localhost {\n" + std::string(body) + "\n}\n");
    EXPECT_TRUE(doc) << body;
    std::vector<tarvexconf::LoadedStatement> statements;
    for (auto& statement : doc->statements) {
        statements.push_back({"test.conf", std::move(statement)});
    }
    auto config = tarvexconf::translate_configuration(statements);
    EXPECT_TRUE(config) << body << (config ? "" : "\n" + config.error().message());
    // The lone localhost block, written without a port, is taken from the "http" entry as its
    // first host. It is copied out because config ends with this function.
    return std::make_shared<const core::ServerConfigurationBlock>(
        config->ports.at("http")[0].hosts[0].second);
}

// `body` read as a host block, and its first `location` block (when it has one) as the inner
// layer.
inline core::LayeredConfiguration host_and_location_layers(std::string_view body) {
    auto host = parse_layer(body);
    core::ConfigurationLayers list{host};
    if (const auto* locations = host->find("location")) {
        // The children of the first location become a layer of their own after the host, since
        // later layers are the more specific ones. Further location blocks add no layer.
        list.push_back(
            std::make_shared<const core::ServerConfigurationBlock>(*locations->front().children));
    }
    return core::LayeredConfiguration(
        std::make_shared<const core::ConfigurationLayers>(std::move(list)));
}

// A sink that asks for spans, so that stages open theirs, and keeps nothing.
class SpanSink final : public obs::ObservabilitySink {
  public:
    void emit(obs::ObservabilityEvent) override {}
    void emit_shared(obs::SharedObservabilityEvent) override {}
    bool wants_traces() const override { return true; }
    bool wants_logs() const override { return false; }
};

struct StageFixture {
    // Shared with the emitter, so the test can still read the events after a run.
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    http::HttpContext context;

    // The layers from the outermost to the most specific.
    explicit StageFixture(std::vector<std::string> layers, std::string_view target = "/") {
        init(layers, target);
    }
    explicit StageFixture(std::string layer, std::string_view target = "/") {
        init({std::move(layer)}, target);
    }
    void init(const std::vector<std::string>& layers, std::string_view target) {
        context.emitter = std::make_shared<const obs::ObservabilityEmitter>(
            std::vector<std::shared_ptr<obs::ObservabilitySink>>{sink}, std::nullopt);
        core::ConfigurationLayers blocks;
        for (const std::string& layer : layers) {
            blocks.push_back(parse_layer(layer));
        }
        context.configuration = core::LayeredConfiguration(
            std::make_shared<const core::ConfigurationLayers>(std::move(blocks)), 0, 0);
        http::HttpRequest request;
        // The target has to be one that Uri::parse accepts, as its result is used directly.
        request.uri = *http::Uri::parse(target);
        context.request = std::move(request);
    }

    core::StageResult run(core::HttpStage& stage) {
        boost::asio::io_context io(1);
        auto result = boost::asio::co_spawn(io, stage.run(context), boost::asio::use_future);
        // Returns when the io_context has no work left, so the future is ready by then and get()
        // does not block. An exception thrown by the stage comes out of get().
        io.run();
        return result.get();
    }
    core::InverseResult run_inverse(core::HttpStage& stage) {
        boost::asio::io_context io(1);
        auto result =
            boost::asio::co_spawn(io, stage.run_inverse(context), boost::asio::use_future);
        io.run();
        return result.get();
    }
};

}  // namespace tarvex::testing
