/*
 * Turns configuration text into the blocks and layers that handler code reads, and captures what
 * that code emits as a flat list of events for assertions to search. Text goes through the parser
 * and the translator in parse_config; host_block and global_block then pick one block out of the
 * outcome, and layers stacks such blocks. A test hands the emitter from make_telemetry to the
 * code, drives its coroutines with run, and afterwards reads the sink. Bad text is reported as a
 * non-fatal gtest failure, so a test goes on with an empty configuration.
 */
#pragma once
// Helpers shared by the request-handling tests: configurations written in the native language,
// a sink that records every event, stages that behave as a test needs, and a way to run a
// coroutine to its end.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/layered_configuration.hpp"
#include "core/server_configuration.hpp"
#include "core/stage.hpp"
#include "modules/http-server/handler/stage_span_tracker.hpp"
#include "tarvexconf/parser.hpp"
#include "tarvexconf/translation.hpp"
#include "types/http/http_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_server::testing {

namespace asio = boost::asio;
namespace obs = observability;

// Drives the coroutine on the calling thread. No other thread runs this context, so get() before
// context.run() would block forever; run() returns once no work is left, and by then the future is
// ready.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context context(1);
    auto result = asio::co_spawn(context, std::move(task), asio::use_future);
    context.run();
    return result.get();
}

inline void run(asio::awaitable<void> task) {
    asio::io_context context(1);
    auto result = asio::co_spawn(context, std::move(task), asio::use_future);
    context.run();
    // There is no value to fetch, but get() rethrows whatever the coroutine threw. Without it the
    // exception would stay in the future and the test would pass.
    result.get();
}

inline core::ServerConfiguration parse_config(std::string_view text) {
    auto doc = tarvexconf::parse_document(text);
    if (!doc) {
        ADD_FAILURE() << doc.error().to_string();
        return {};
    }
    std::vector<tarvexconf::LoadedStatement> statements;
    // Each statement is moved out of the document and labelled with a file name, the form the
    // translator takes, so `doc` must not be read for its statements after this loop.
    for (auto& statement : doc->statements) {
        statements.push_back({std::string("test.conf"), std::move(statement)});
    }
    auto config = tarvexconf::translate_configuration(statements);
    if (!config) {
        ADD_FAILURE() << config.error().message();
        return {};
    }
    return std::move(*config);
}

// The blocks of a host body as one layer each: `host_text` is the body of a host block.
inline std::shared_ptr<const core::ServerConfigurationBlock> host_block(std::string_view body) {
    // The line breaks around the body keep the closing brace on its own line even when the body
    // does not end with one.
    auto config = parse_config("localhost {\n" + std::string(body) + "\n}\n");
    auto it = config.ports.find("http");
    if (it == config.ports.end() || it->second.empty() || it->second[0].hosts.empty()) {
        ADD_FAILURE() << "no host block";
        return std::make_shared<const core::ServerConfigurationBlock>();
    }
    // The block is copied because `config` is local and ends with this function.
    return std::make_shared<const core::ServerConfigurationBlock>(it->second[0].hosts[0].second);
}

inline std::shared_ptr<const core::ServerConfigurationBlock> global_block(std::string_view text) {
    // A bare block holds the global settings.
    return parse_config("{\n" + std::string(text) + "\n}\n").global_config;
}

// A configuration of the given layers, most specific last, every layer searched.
inline core::LayeredConfiguration layers(
    std::vector<std::shared_ptr<const core::ServerConfigurationBlock>> blocks) {
    auto shared = std::make_shared<const core::ConfigurationLayers>(std::move(blocks));
    return core::LayeredConfiguration(shared, 0, 0);
}

// Both ways of emitting end in record(), so a test sees one form whichever the emitter picks.
// Nothing here locks: events must arrive, and be read, from one thread at a time.
class RecordingSink final : public obs::ObservabilitySink {
  public:
    explicit RecordingSink(bool traces = true) : traces_(traces) {}
    void emit(obs::ObservabilityEvent event) override { record(std::move(event)); }
    // record() takes its event by value and moves parts out of it, so the shared event is copied
    // first and other holders still see it whole.
    void emit_shared(obs::SharedObservabilityEvent event) override { record(*event); }
    bool wants_traces() const override { return traces_; }
    bool wants_logs() const override { return true; }
    bool wants_metrics() const override { return metrics; }
    bool wants_access_logs() const override { return access_logs; }

    // Read at each wants_ call, so a test can switch these two after the sink is built; the traces
    // setting is fixed by the constructor.
    bool metrics = true;
    bool access_logs = true;

    // The pointers lead into `events`. Another emitted event can make that vector reallocate and
    // leave them dangling, so collect them after the code under test has finished.
    template <typename T>
    std::vector<const T*> all() const {
        std::vector<const T*> out;
        for (const auto& event : events) {
            if (const T* e = event.get<T>()) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        for (const auto* log : all<obs::LogEvent>()) {
            out.push_back(log->message);
        }
        return out;
    }
    // Names come in the order of the events. For an inner span emitted live within an outer one,
    // `starts` true gives outer, inner and false gives inner, outer.
    std::vector<std::string> span_names(bool starts) const {
        std::vector<std::string> out;
        for (const auto& event : events) {
            if (starts) {
                if (const auto* s = event.get<obs::SpanStartEvent>()) {
                    out.emplace_back(s->name.view());
                }
            } else if (const auto* e = event.get<obs::SpanEndEvent>()) {
                out.emplace_back(e->name.view());
            }
        }
        return out;
    }

    // Completed spans have already been split when they get here, so a search for
    // CompletedSpanEvent finds nothing.
    std::vector<obs::ObservabilityEvent> events;

  private:
    // A completed span stands for its start followed by its end: recorded as the two, so that
    // the checks read every span the same way.
    void record(obs::ObservabilityEvent event) {
        auto* done = std::get_if<obs::CompletedSpanEvent>(&event.value);
        if (done == nullptr) {
            events.push_back(std::move(event));
            return;
        }
        // Later steps of the record: each a completed span of its own.
        std::vector<obs::LaterStageStep> later = std::move(done->later_steps);
        add_pair(*done);
        // A record with two later steps thus yields six events: a start and an end for each of
        // three spans. All three share the parent of the record, so they are siblings and not
        // nested in one another. add_pair itself moves only the status and end attributes out of
        // `done`, and the loop reads neither.
        for (auto& step : later) {
            obs::CompletedSpanEvent one;
            one.parent_key = done->parent_key;
            one.label = done->label;
            one.control_plane = done->control_plane;
            one.stage = std::move(step.stage);
            one.inverse = step.inverse;
            one.status = std::move(step.status);
            one.end_attributes = std::move(step.end_attributes);
            one.start_unix_nano = step.start_unix_nano;
            one.end_unix_nano = step.end_unix_nano;
            add_pair(one);
        }
    }
    void add_pair(obs::CompletedSpanEvent& done) {
        EXPECT_LE(done.start_unix_nano, done.end_unix_nano);
        obs::SpanStartEvent start = http_server::stage_span_start(done);
        start.time_unix_nano = done.start_unix_nano;
        obs::SpanEndEvent end;
        end.time_unix_nano = done.end_unix_nano;
        // Key and name are copied from the start before it is moved into `events` below; they let
        // a check match the two halves.
        end.key = start.key;
        end.name = start.name;
        end.status = std::move(done.status);
        end.attributes = std::move(done.end_attributes);
        end.control_plane = done.control_plane;
        events.push_back(std::move(start));
        events.push_back(std::move(end));
    }

    bool traces_;
};

// The first attribute of that name decides when there are several. The returned view owns no text,
// so the attributes must outlive its use.
inline std::optional<std::string_view> attribute(const std::vector<obs::Attribute>& attributes,
                                                 std::string_view name) {
    for (const auto& a : attributes) {
        if (a.name == name) {
            return obs::attribute_text(a.value);
        }
    }
    return std::nullopt;
}

struct Telemetry {
    std::shared_ptr<RecordingSink> sink;
    std::shared_ptr<const obs::ObservabilityEmitter> emitter;
};

// The returned sink is the very one the emitter holds, so what is emitted through the emitter can
// be read from `sink->events`.
inline Telemetry make_telemetry(bool traces = true) {
    auto sink = std::make_shared<RecordingSink>(traces);
    auto emitter = std::make_shared<const obs::ObservabilityEmitter>(
        std::vector<std::shared_ptr<obs::ObservabilitySink>>{sink}, std::nullopt);
    return {sink, emitter};
}

// A stage whose behaviour is a function of the context; it records every call in `log`.
template <typename Context>
class ScriptedStage final : public core::Stage<Context> {
  public:
    using Behaviour = std::function<core::StageResult(Context&)>;
    using InverseBehaviour = std::function<core::InverseResult(Context&)>;

    // `log` is kept by reference and must outlive the stage. Stages given the same vector show
    // their relative order in it.
    ScriptedStage(std::string name, std::vector<std::string>& log, Behaviour behaviour = {},
                  InverseBehaviour inverse = {}, std::chrono::milliseconds wait = {})
        : name_(std::move(name)),
          log_(log),
          behaviour_(std::move(behaviour)),
          inverse_(std::move(inverse)),
          wait_(wait) {}

    std::string_view name() const override { return name_; }
    std::vector<core::StageConstraint> constraints() const override { return {}; }
    asio::awaitable<core::StageResult> run(Context& context) override {
        // Logged before the wait, so the log gives the order in which stages began, and a stage
        // cancelled while waiting still appears.
        log_.push_back(name_);
        if (wait_.count() >= 0 && wait_ != std::chrono::milliseconds{}) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // The timer runs on the coroutine's own executor, which keeps run() going until it
            // expires. A cancelled wait throws here, and the behaviour is then not called.
            timer.expires_after(wait_);
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Calling an empty std::function would throw, so a stage without a behaviour just
        // continues.
        co_return behaviour_ ? behaviour_(context)
                             : core::StageResult(core::StageControl::Continue);
    }
    // The inverse ignores the wait. A stage named "a" leaves "a" for its run and "a.inverse" for
    // this one.
    asio::awaitable<core::InverseResult> run_inverse(Context& context) override {
        log_.push_back(name_ + ".inverse");
        co_return inverse_ ? inverse_(context) : core::InverseResult{};
    }

  private:
    std::string name_;
    std::vector<std::string>& log_;
    Behaviour behaviour_;
    InverseBehaviour inverse_;
    std::chrono::milliseconds wait_;
};

}  // namespace tarvex::http_server::testing
