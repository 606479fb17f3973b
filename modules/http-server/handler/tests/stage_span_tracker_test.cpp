// Stage steps handed to a thread's span records: every step reaches the exporter's queue once,
// in the order the steps ended, with its own status and the attributes set during it, whether
// the tracker writes it with others or on its own, and whether the pass ends, is cut short or is
// dropped.
#include "modules/http-server/handler/stage_span_tracker.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "core/runtime.hpp"
#include "core/server_counters.hpp"
#include "modules/http-server/handler/tests/handler_fixture.hpp"
#include "types/observability/span_records.hpp"

namespace tarvex::http_server {
namespace {

namespace obs = observability;
using Stage = testing::ScriptedStage<http::HttpContext>;

struct PrimaryThreadScope {
    explicit PrimaryThreadScope(boost::asio::io_context& io) {
        core::detail::set_current_primary_context(&io);
    }
    ~PrimaryThreadScope() { core::detail::set_current_primary_context(nullptr); }
};

std::string value_text(const obs::AttributeValue& value) {
    if (auto text = obs::attribute_text(value))
        return std::string(*text);
    if (auto* b = std::get_if<bool>(&value))
        return *b ? "true" : "false";
    if (auto* i = std::get_if<std::int64_t>(&value))
        return std::to_string(*i);
    return std::to_string(std::get<double>(value));
}

template <typename Step>
std::string describe(std::string_view how, const Step& s) {
    std::string out = std::string(how) + " " + s.stage + (s.inverse ? " inverse " : " ") +
                      s.status.value_or("ok") + " [";
    for (const auto& a : s.end_attributes)
        out.append(std::string_view(a.name)).append("=").append(value_text(a.value)).append(";");
    return out + "]";
}

// A tracker on a primary thread whose emitter has one sink that takes records, and what reached
// that sink's queue: the steps with how they came (in a block or as an event), and their times.
struct Pipeline {
    std::shared_ptr<obs::ObservabilityQueue> queue =
        std::make_shared<obs::ObservabilityQueue>(4096);
    std::shared_ptr<obs::QueueSink> sink;
    std::unique_ptr<obs::ObservabilityEmitter> emitter;
    boost::asio::io_context io;
    std::vector<std::string> log;
    std::vector<std::shared_ptr<Stage>> stages;
    http::HttpContext context;

    Pipeline() {
        obs::QueueSink::Kinds kinds;
        kinds.batch_events = true;
        kinds.span_records = true;
        sink = std::make_shared<obs::QueueSink>(
            queue, "tracker-test", std::make_shared<const obs::ObservabilityBlockConfig>(), nullptr,
            kinds);
        emitter = std::make_unique<obs::ObservabilityEmitter>(
            std::vector<std::shared_ptr<obs::ObservabilitySink>>{sink}, std::nullopt);
    }
    const Stage& stage(std::string name) {
        return *stages.emplace_back(std::make_shared<Stage>(std::move(name), log));
    }

    struct Seen {
        std::vector<std::string> steps;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> times;
        std::vector<std::string> parents;
    };
    Seen drain() {
        Seen seen;
        struct Visitor final : obs::SpanRecordReader::Visitor {
            Seen& seen;
            explicit Visitor(Seen& s) : seen(s) {}
            void start(const obs::SpanStartEvent&) override { seen.steps.push_back("start"); }
            void end(const obs::SpanEndEvent&) override { seen.steps.push_back("end"); }
            void completed(const obs::CompletedSpanEvent& e) override {
                seen.steps.push_back(describe("record", e));
                seen.times.emplace_back(e.start_unix_nano, e.end_unix_nano);
                seen.parents.push_back(std::string(e.label) + " " + e.parent_key);
            }
        } visitor(seen);
        auto event = [&](const obs::ObservabilityEvent& e) {
            if (const auto* start = e.get<obs::SpanStartEvent>()) {
                seen.steps.push_back("start " + start->key);
                return;
            }
            const auto* done = e.get<obs::CompletedSpanEvent>();
            ASSERT_NE(done, nullptr);
            seen.steps.push_back(describe("event", *done));
            seen.times.emplace_back(done->start_unix_nano, done->end_unix_nano);
            seen.parents.push_back(std::string(done->label) + " " + done->parent_key);
            for (const auto& later : done->later_steps) {
                seen.steps.push_back(describe("event", later));
                seen.times.emplace_back(later.start_unix_nano, later.end_unix_nano);
                seen.parents.push_back(std::string(done->label) + " " + done->parent_key);
            }
        };
        obs::SpanRecordReader reader;
        while (auto message = queue->try_receive()) {
            if (message->spans)
                reader.read(*message->spans, visitor);
            else if (message->batch)
                for (const auto& e : message->batch->events)
                    event(e);
            else if (message->event)
                event(*message->event);
            core::server_counters().queue_length.fetch_sub(1, std::memory_order_relaxed);
        }
        return seen;
    }
};

// One step: its stage, direction, outcome and the attributes its stage sets.
struct Step {
    std::string stage;
    bool inverse = false;
    std::optional<core::PipelineError> error;
    std::vector<std::pair<std::string_view, http::RequestAttributeValue>> attributes;
};

// A pass of a dozen plain steps, then steps with attributes (given in an order a hash would not
// keep, and one set twice), with errors and with more attributes than a record takes, then an
// inverse pass: every step reaches the queue once, in the order the steps ended, with its own
// status and attributes in the order they were first set, and each step of a pass begins as the
// one before it ended.
TEST(StageSpanTracker, WritesEveryStepOnceInTheOrderTheyEnded) {
    Pipeline p;
    std::vector<Step> forward;
    for (int i = 0; i < 11; ++i)
        forward.push_back({"plain" + std::to_string(i)});
    forward.push_back({"tagged",
                       false,
                       std::nullopt,
                       {{"zeta", std::int64_t{1}},
                        {"alpha", std::string("owned text of some length")},
                        {"mid", true},
                        {"zeta", std::int64_t{2}}}});
    forward.push_back({"after_tagged"});
    forward.push_back({"failing", false, core::PipelineError::failed("refused")});
    // More attributes than a record of a step takes: this step and those after it in the pass
    // go as one event, after the records.
    forward.push_back({"many",
                       false,
                       std::nullopt,
                       {{"a1", std::int64_t{1}},
                        {"a2", std::int64_t{2}},
                        {"a3", std::int64_t{3}},
                        {"a4", std::int64_t{4}},
                        {"a5", std::int64_t{5}}}});
    forward.push_back({"after_many"});
    const std::vector<Step> inverse = {{"i3", true},
                                       {"i2", true, std::nullopt, {{"tarvex.x", 1.5}}},
                                       {"i1", true, core::PipelineError::terminated_by_stage()},
                                       {"i0", true}};
    std::vector<std::string> expected;
    auto expect = [&](const Step& s, std::string attributes) {
        const bool event = s.stage == "many" || s.stage == "after_many";
        expected.push_back(std::string(event ? "event " : "record ") + s.stage +
                           (s.inverse ? " inverse " : " ") +
                           (s.error ? s.error->to_string() : "ok") + " [" + attributes + "]");
    };
    {
        PrimaryThreadScope primary(p.io);
        StageSpanTracker<http::HttpContext> tracker(*p.emitter, "pipeline:7", "http", nullptr);
        tracker.first_step_begins_at(1000);
        auto run = [&](const Step& s) {
            const Stage& stage = p.stage(s.stage);
            s.inverse ? tracker.inverse_begins(stage) : tracker.stage_begins(stage);
            for (const auto& [name, value] : s.attributes)
                http::request_attributes_mut(p.context)[name] = value;
            if (s.inverse) {
                const core::InverseResult result =
                    s.error ? core::InverseResult(tl::unexpected(*s.error)) : core::InverseResult();
                tracker.inverse_ends(stage, result, p.context);
            } else {
                const core::StageResult result =
                    s.error ? core::StageResult(tl::unexpected(*s.error))
                            : core::StageResult(core::StageControl::Continue);
                tracker.stage_ends(stage, result, p.context);
            }
            EXPECT_TRUE(http::request_attributes_mut(p.context).empty()) << s.stage;
        };
        for (const Step& s : forward)
            run(s);
        tracker.hand_over();
        tracker.inverse_pass_follows();
        for (const Step& s : inverse)
            run(s);
        EXPECT_EQ(tracker.open_span_count(), 0u);
    }
    p.io.run();
    for (const Step& s : forward)
        expect(s, s.stage == "tagged" ? "zeta=2;alpha=owned text of some length;mid=true;"
                  : s.stage == "many" ? "a1=1;a2=2;a3=3;a4=4;a5=5;"
                                      : "");
    for (const Step& s : inverse)
        expect(s, s.stage == "i2" ? "tarvex.x=1.500000;" : "");
    const Pipeline::Seen seen = p.drain();
    EXPECT_EQ(seen.steps, expected);
    ASSERT_EQ(seen.times.size(), expected.size());
    EXPECT_EQ(seen.times.front().first, 1000u);
    for (std::size_t i = 0; i < seen.times.size(); ++i) {
        EXPECT_LE(seen.times[i].first, seen.times[i].second) << i;
        if (i > 0)
            EXPECT_EQ(seen.times[i].first, seen.times[i - 1].second) << i;
        EXPECT_EQ(seen.parents[i], "http pipeline:7") << i;
    }
}

// Steps ended but not yet written when a pass is cut short go before the steps the cut ends,
// once each: a time-out ends the open step with the request's attributes, a close or the
// tracker's end (the request dropped) with none.
TEST(StageSpanTracker, StepsEndedBeforeACutGoFirst) {
    enum class Cut { TimeOut, Close, Dropped };
    for (const Cut cut : {Cut::TimeOut, Cut::Close, Cut::Dropped}) {
        SCOPED_TRACE(static_cast<int>(cut));
        Pipeline p;
        {
            PrimaryThreadScope primary(p.io);
            std::optional<StageSpanTracker<http::HttpContext>> tracker;
            tracker.emplace(*p.emitter, "pipeline:9", "http", nullptr);
            for (const char* name : {"a", "b"}) {
                const Stage& stage = p.stage(name);
                tracker->stage_begins(stage);
                tracker->stage_ends(stage, core::StageControl::Continue, p.context);
            }
            tracker->stage_begins(p.stage("waits"));
            http::request_attributes_mut(p.context)["tarvex.pipeline.timeout_secs"] = 0.5;
            if (cut == Cut::TimeOut) {
                tracker->end_open_spans(take_request_attributes(p.context),
                                        incomplete_pipeline_text);
                tracker->close();
            } else if (cut == Cut::Close) {
                tracker->close();
            }
            tracker.reset();
        }
        p.io.run();
        const std::string cut_attributes =
            cut == Cut::TimeOut ? "tarvex.pipeline.timeout_secs=0.500000;" : "";
        EXPECT_EQ(p.drain().steps,
                  (std::vector<std::string>{"record a ok []", "record b ok []",
                                            "event waits " + std::string(incomplete_pipeline_text) +
                                                " [" + cut_attributes + "]"}));
    }
}

// Handing over writes the steps ended so far: a span that follows in the thread's order (the
// file pipeline's, the pipeline's end) comes after them, and the steps after it after that.
TEST(StageSpanTracker, HandingOverWritesThePassBeforeWhatFollows) {
    Pipeline p;
    {
        PrimaryThreadScope primary(p.io);
        StageSpanTracker<http::HttpContext> tracker(*p.emitter, "pipeline:3", "http", nullptr);
        auto step = [&](const char* name, bool inverse) {
            const Stage& stage = p.stage(name);
            if (inverse) {
                tracker.inverse_begins(stage);
                tracker.inverse_ends(stage, core::InverseResult{}, p.context);
            } else {
                tracker.stage_begins(stage);
                tracker.stage_ends(stage, core::StageControl::Continue, p.context);
            }
        };
        step("a", false);
        step("b", false);
        tracker.hand_over();
        obs::SpanStartEvent file;
        file.key = "file";
        obs::emit_event(*p.emitter, std::move(file));
        step("b", true);
        step("a", true);
    }
    p.io.run();
    EXPECT_EQ(p.drain().steps,
              (std::vector<std::string>{"record a ok []", "record b ok []", "start file",
                                        "record b inverse ok []", "record a inverse ok []"}));
}

// Each step goes into the thread's block as it ends, so the block's records of other kinds
// come between a pass's steps: another pipeline's steps, a span event (queued with what was
// written before it), the block queued by its timer, and over a pass of more steps than a block
// holds, the block filling up. Every step still reaches the queue once, in the order the steps
// ended, with its own pipeline's parent and label, its status and its times.
TEST(StageSpanTracker, StepsKeepTheirPipelineWhateverComesBetween) {
    enum class Between { Nothing, OtherPipeline, SpanEvent, BlockQueued };
    for (const Between between :
         {Between::Nothing, Between::OtherPipeline, Between::SpanEvent, Between::BlockQueued}) {
        SCOPED_TRACE(static_cast<int>(between));
        Pipeline p;
        std::vector<std::string> expected;
        std::vector<std::string> parents;
        {
            PrimaryThreadScope primary(p.io);
            StageSpanTracker<http::HttpContext> tracker(*p.emitter, "pipeline:1", "http", nullptr);
            StageSpanTracker<http::HttpContext> other(*p.emitter, "pipeline:2", "file", nullptr);
            auto step = [&](StageSpanTracker<http::HttpContext>& t, std::string name, bool inverse,
                            bool fails) {
                const Stage& stage = p.stage(name);
                const auto error = core::PipelineError::failed("refused " + name);
                if (inverse) {
                    t.inverse_begins(stage);
                    t.inverse_ends(stage,
                                   fails ? core::InverseResult(tl::unexpected(error))
                                         : core::InverseResult(),
                                   p.context);
                } else {
                    t.stage_begins(stage);
                    t.stage_ends(stage,
                                 fails ? core::StageResult(tl::unexpected(error))
                                       : core::StageResult(core::StageControl::Continue),
                                 p.context);
                }
                expected.push_back("record " + name + (inverse ? " inverse " : " ") +
                                   (fails ? error.to_string() : "ok") + " []");
                parents.push_back(&t == &tracker ? "http pipeline:1" : "file pipeline:2");
            };
            // About 28 bytes each: more than a block of 32 KiB holds.
            for (int i = 0; i < 1500; ++i) {
                step(tracker, "stage" + std::to_string(i), i % 3 == 2, i % 97 == 5);
                if (i % 100 != 50)
                    continue;
                switch (between) {
                    case Between::Nothing:
                        break;
                    case Between::OtherPipeline:
                        step(other, "other" + std::to_string(i), false, false);
                        break;
                    case Between::SpanEvent: {
                        obs::SpanStartEvent event;
                        event.key = "event" + std::to_string(i);
                        expected.push_back("start " + event.key);
                        obs::emit_event(*p.emitter, std::move(event));
                        break;
                    }
                    case Between::BlockQueued:
                        p.io.run();  // the block's timer
                        p.io.restart();
                        break;
                }
            }
        }
        p.io.run();
        EXPECT_GE(p.queue->size(), 2u);
        const Pipeline::Seen seen = p.drain();
        EXPECT_EQ(seen.steps, expected);
        EXPECT_EQ(seen.parents, parents);
        for (const auto& [start, end] : seen.times)
            EXPECT_LE(start, end);
    }
}

}  // namespace
}  // namespace tarvex::http_server
