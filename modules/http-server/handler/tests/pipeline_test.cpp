/*
 * Runs run_request_pipeline and strip_location_prefix on hand-made contexts and checks the
 * response left in the context, the order in which stages log their forward and inverse steps, and
 * the spans and log records that reach a recording sink. Pipe serves the simple cases: stages are
 * added in running order, then go runs them on a fresh context and hands it back. Tests that need
 * a configuration, a second run or a shared RequestDeadline build context and inputs themselves.
 * Those that serve files create a temporary folder, name it as the root in the configuration and
 * remove it at the end. The last test builds its stages from a table and compares whole span
 * sequences as text.
 */
#include "modules/http-server/handler/pipeline.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/http-server/handler/deadline.hpp"
#include "modules/http-server/handler/tests/handler_fixture.hpp"

namespace tarvex::http_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptedStage;
using Stage = ScriptedStage<http::HttpContext>;

// The parse result is dereferenced unchecked, so the target has to be a valid URI. The emitter may
// be null, as in the prefix test that runs no pipeline. No configuration is set: a test that wants
// files resolved adds one afterwards.
http::HttpContext make_context(std::string_view target,
                               std::shared_ptr<const observability::ObservabilityEmitter> emitter) {
    http::HttpContext context;
    http::HttpRequest request;
    request.uri = *http::Uri::parse(target);
    context.request = std::move(request);
    context.emitter = std::move(emitter);
    return context;
}

// Leaves a Custom response and ends the forward pass with Stop. Because the response is Custom,
// builtin_status reports 0 for it whatever status is passed, which is how the tests tell a stage's
// own answer from an error made by the pipeline.
core::StageResult answer(http::HttpContext& context, std::uint16_t status) {
    http::HttpResponseMessage response;
    response.status = status;
    context.response = http::HttpResponse::custom(std::move(response));
    return core::StageControl::Stop;
}

// Stages write their steps into this object's log while the pipeline runs, so a Pipe has to stay
// in place and outlive its stages. It also holds the telemetry whose sink the tests read after the
// run.
struct Pipe {
    std::vector<std::string> log;
    testing::Telemetry telemetry = testing::make_telemetry();
    std::vector<core::StagePtr<http::HttpContext>> stages;

    // The arguments after the name are passed on to the stage in order: forward behaviour, inverse
    // behaviour, time to wait. Leaving them all out gives a stage that logs its name and
    // continues.
    template <typename... Args>
    void add(std::string name, Args&&... args) {
        stages.push_back(
            std::make_shared<Stage>(std::move(name), log, std::forward<Args>(args)...));
    }
    // Takes the inputs by value, so a test can reuse one set for several pipes; whatever stages
    // they held are replaced by this pipe's. The context is returned because the pipeline reports
    // its outcome there.
    http::HttpContext go(std::string_view target, RequestPipelineInputs inputs = {},
                         std::string_view span_key = "request:1") {
        auto context = make_context(target, telemetry.emitter);
        inputs.stages = std::make_shared<const HttpStages>(stages);
        // An empty key leaves request_span_key as the caller gave it, unset by default, and the
        // pipeline then sends no spans.
        if (!span_key.empty()) {
            inputs.request_span_key = std::string(span_key);
        }
        testing::run(run_request_pipeline(context, inputs));
        return context;
    }
};

// 0 stands for two outcomes: no response at all, or a Custom one. A stage that answers 200
// therefore gives 0, while a time-out gives 408.
std::uint16_t builtin_status(const http::HttpContext& context) {
    if (!context.response || !context.response->as_builtin_error()) {
        return 0;
    }
    return context.response->as_builtin_error()->status;
}

// Stage b stops with an answer, so c runs neither forward nor inverse. The stopping stage itself
// still has its inverse step, and it comes first.
TEST(RequestPipeline, StopSkipsLaterStagesAndRunsInverseLastFirst) {
    Pipe run;
    run.add("a");
    run.add("b", [](http::HttpContext& c) { return answer(c, 201); });
    run.add("c");
    auto context = run.go("/x");
    EXPECT_EQ(run.log, (std::vector<std::string>{"a", "b", "b.inverse", "a.inverse"}));
    ASSERT_TRUE(context.response && context.response->as_custom());
    EXPECT_EQ(context.response->as_custom()->status, 201);

    EXPECT_EQ(
        run.telemetry.sink->span_names(true),
        (std::vector<std::string>{"tarvex.pipeline.execute", "tarvex.stage.a", "tarvex.stage.b",
                                  "tarvex.stage.b.inverse", "tarvex.stage.a.inverse"}));
    auto starts = run.telemetry.sink->all<observability::SpanStartEvent>();
    // The part of the key after "pipeline:" is not fixed, so it is read from the event and the
    // expected stage keys are built on it. The starts follow the list above: index 1 is a, index 3
    // is the inverse of b.
    const std::string pipeline_key(starts[0]->key);
    EXPECT_EQ(pipeline_key.rfind("pipeline:", 0), 0u);
    EXPECT_EQ(starts[1]->key, pipeline_key + ":http:a");
    EXPECT_EQ(starts[3]->key, pipeline_key + ":http:b:inverse");
    auto ends = run.telemetry.sink->all<observability::SpanEndEvent>();
    EXPECT_FALSE(ends.back()->status.has_value());  // a Custom answer is no error
}

// A step of a pass begins at the instant the step before it ended, and the pipeline's span
// starts as its first step does and ends as its last does; the forward and inverse passes, with
// the file pipeline between them, do not share an instant.
TEST(RequestPipeline, StepsOfAPassShareTheInstantsBetweenThem) {
    Pipe run;
    for (const char* name : {"a", "b", "c"}) {
        run.add(name);
    }
    run.go("/x");
    // First holds the start and second the end, by span name. Names serve as keys here only
    // because the three stages are named differently; two stages of one name would overwrite each
    // other's times.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> times;
    std::map<std::string, std::string> names;  // by key
    for (const auto& event : run.telemetry.sink->events) {
        if (const auto* s = event.get<observability::SpanStartEvent>()) {
            names[std::string(s->key)] = std::string(s->name.view());
            times[names[std::string(s->key)]].first = s->time_unix_nano;
        } else if (const auto* e = event.get<observability::SpanEndEvent>()) {
            // An end whose key had no start before it makes at() throw, so the test fails instead
            // of recording a time under an empty name.
            times[names.at(std::string(e->key))].second = e->time_unix_nano;
        }
    }
    // One pipeline span, three forward and three inverse steps: 1 + 3 + 3 = 7. The context has no
    // configuration, and no span of a file resolution is expected.
    ASSERT_EQ(times.size(), 7u);
    for (const auto& [name, span] : times) {
        EXPECT_NE(span.first, 0u) << name;
        EXPECT_LE(span.first, span.second) << name;
    }
    const auto& pipeline = times["tarvex.pipeline.execute"];
    EXPECT_EQ(times["tarvex.stage.a"].first, pipeline.first);
    EXPECT_EQ(times["tarvex.stage.b"].first, times["tarvex.stage.a"].second);
    EXPECT_EQ(times["tarvex.stage.c"].first, times["tarvex.stage.b"].second);
    // Only an order is asked for here, because the file pipeline lies between the last forward
    // step and the first inverse one. The neighbours within a pass are compared for equality.
    EXPECT_GE(times["tarvex.stage.c.inverse"].first, times["tarvex.stage.c"].second);
    EXPECT_EQ(times["tarvex.stage.b.inverse"].first, times["tarvex.stage.c.inverse"].second);
    EXPECT_EQ(times["tarvex.stage.a.inverse"].first, times["tarvex.stage.b.inverse"].second);
    EXPECT_EQ(pipeline.second, times["tarvex.stage.a.inverse"].second);
}

// When the inverse pass fails, an error record is written after it: the pipeline's end is read
// then, not taken from the last step.
TEST(RequestPipeline, AFailedInversePassEndsThePipelineAfterItsRecord) {
    Pipe run;
    // The null behaviour makes the forward step continue, so the failure comes from the inverse
    // step alone.
    run.add("a", nullptr,
            [](http::HttpContext&) -> core::InverseResult { return core::pipeline_failed("x"); });
    run.go("/x");
    std::uint64_t pipeline_end = 0;
    std::uint64_t step_end = 0;
    for (const auto& event : run.telemetry.sink->events) {
        if (const auto* e = event.get<observability::SpanEndEvent>()) {
            if (e->name.view() == "tarvex.pipeline.execute") {
                pipeline_end = e->time_unix_nano;
            } else if (e->name.view() == "tarvex.stage.a.inverse") {
                step_end = e->time_unix_nano;
            }
        }
    }
    // 0 means that the inverse step's end was not seen. Without this check a missing span would
    // let the comparison below pass for any pipeline end.
    ASSERT_NE(step_end, 0u);
    // The comparison is strict because an end copied from the last step would be equal to it.
    EXPECT_GT(pipeline_end, step_end);
}

TEST(RequestPipeline, FailuresBecomeErrorStatuses) {
    // The name is the stage's name, the label of a failed check and the sign of which pass fails:
    // a case that fails in the inverse pass has to have a name starting with "inverse", since the
    // last check of the loop relies on it.
    struct Case {
        std::string name;
        Stage::Behaviour behaviour;
        Stage::InverseBehaviour inverse;
        std::uint16_t status;
        std::string message;
    };
    // The forward and inverse passes put different texts before the error: "Pipeline execution
    // error: " and "Pipeline inverse execution error: ". In the inverse cases the stage has
    // already answered 200, and the expected 500 shows that the failure replaces that answer.
    const std::vector<Case> cases = {
        {"terminated",
         [](http::HttpContext&) -> core::StageResult {
             return tl::unexpected(core::PipelineError::terminated_by_stage());
         },
         {},
         500,
         "Pipeline execution error: pipeline terminated by stage"},
        {"failed",
         [](http::HttpContext&) -> core::StageResult {
             return core::pipeline_failed("backend gone");
         },
         {},
         500,
         "Pipeline execution error: pipeline error: backend gone"},
        {"inverse", [](http::HttpContext& c) { return answer(c, 200); },
         [](http::HttpContext&) -> core::InverseResult { return core::pipeline_failed("x"); }, 500,
         "Pipeline inverse execution error: pipeline error: x"},
        // A stage that throws is a bug of that stage: its request gets a 500, not the process.
        {"throws",
         [](http::HttpContext&) -> core::StageResult { throw std::runtime_error("bug"); },
         {},
         500,
         "Pipeline execution error: pipeline error: bug"},
        {"inverse throws", [](http::HttpContext& c) { return answer(c, 200); },
         [](http::HttpContext&) -> core::InverseResult { throw std::runtime_error("bug"); }, 500,
         "Pipeline inverse execution error: pipeline error: bug"},
    };
    for (const Case& c : cases) {
        Pipe run;
        run.add("first");
        run.add(c.name, c.behaviour, c.inverse);
        // The empty span key turns spans off; the error is still logged, as the message check
        // shows.
        auto context = run.go("/x", {}, "");
        EXPECT_EQ(builtin_status(context), c.status) << c.name;
        EXPECT_EQ(run.telemetry.sink->log_messages(), std::vector<std::string>{c.message})
            << c.name;
        // No inverse step runs after a failed forward pass.
        const bool inverse_ran =
            std::find(run.log.begin(), run.log.end(), c.name + ".inverse") != run.log.end();
        // The scripted stage logs its inverse step before the behaviour runs, so a failing or
        // throwing inverse is still in the log: "inverse throws" leaves "inverse throws.inverse".
        // For "failed", the forward failure means that "failed.inverse" must be absent.
        EXPECT_EQ(inverse_ran, c.name.starts_with("inverse")) << c.name;
    }
}

// A cancellation thrown by a stage is no failure of the stage: it goes on unwinding the request.
TEST(RequestPipeline, ACancellationThrownByAStageUnwindsTheRequest) {
    // Both passes are tried. For the inverse one the stage first answers 200, so the forward pass
    // succeeds and the throw comes from run_inverse.
    for (const bool inverse : {false, true}) {
        Pipe run;
        // The behaviours hold a reference to this object, which lives until go has returned or
        // thrown. A std::runtime_error thrown at the same place becomes a 500 in the test above;
        // operation_aborted has to come out of go as an exception.
        const boost::system::system_error aborted(asio::error::operation_aborted);
        if (inverse) {
            run.add(
                "stage", [](http::HttpContext& c) { return answer(c, 200); },
                [&aborted](http::HttpContext&) -> core::InverseResult { throw aborted; });
        } else {
            run.add("stage",
                    [&aborted](http::HttpContext&) -> core::StageResult { throw aborted; });
        }
        EXPECT_THROW(run.go("/x", {}, ""), boost::system::system_error) << inverse;
    }
}

// The inverse pass goes from three to two and ends at the failure of two, so "one.inverse" is
// missing from the log. The 200 that three had answered gives way to the builtin 500.
TEST(RequestPipeline, InverseFailureStopsTheRemainingSteps) {
    Pipe run;
    run.add("one");
    run.add("two", Stage::Behaviour{},
            [](http::HttpContext&) -> core::InverseResult { return core::pipeline_failed("no"); });
    run.add("three", [](http::HttpContext& c) { return answer(c, 200); });
    auto context = run.go("/x", {}, "");
    EXPECT_EQ(run.log,
              (std::vector<std::string>{"one", "two", "three", "three.inverse", "two.inverse"}));
    EXPECT_EQ(builtin_status(context), 500);
}

// With a budget of zero the deadline has passed from the start, yet quick completes because it
// does not wait. slow logs its name, begins its 50 ms wait and is cut there; never does not start,
// and no inverse step follows.
TEST(RequestPipeline, DeadlineCutsTheFirstStageThatWaits) {
    Pipe run;
    run.add("quick");
    run.add("slow", Stage::Behaviour{}, Stage::InverseBehaviour{}, 50ms);
    run.add("never");
    RequestPipelineInputs inputs;
    inputs.timeout = std::chrono::seconds(0);
    // The prefix is put directly before the message, so its trailing space is what separates the
    // two in "Error Pipeline execution timeout".
    inputs.log_prefix = "Error ";
    auto context = run.go("/x", inputs);
    EXPECT_EQ(run.log, (std::vector<std::string>{"quick", "slow"}));
    EXPECT_EQ(builtin_status(context), 408);
    EXPECT_EQ(run.telemetry.sink->log_messages(),
              std::vector<std::string>{"Error Pipeline execution timeout"});
    // The open stage span is ended once, with the time-out among its attributes.
    auto ends = run.telemetry.sink->all<observability::SpanEndEvent>();
    // Counted rather than just looked for, since a span closed both by the stage's unwinding and
    // by the time-out handling would show up twice.
    int slow_ends = 0;
    for (const auto* end : ends) {
        if (end->name.view() == "tarvex.stage.slow") {
            ++slow_ends;
            EXPECT_EQ(end->status, "Pipeline couldn't complete (timeout or error)");
            bool found = false;
            for (const auto& a : end->attributes) {
                if (a.name == "tarvex.pipeline.timeout_secs") {
                    // The attribute holds the budget in seconds as a double. Zero is represented
                    // exactly, so comparing with == is sound here.
                    found = std::get<double>(a.value) == 0.0;
                }
            }
            EXPECT_TRUE(found);
        }
    }
    EXPECT_EQ(slow_ends, 1);

    // The same stages without waiting complete under the same zero budget.
    Pipe fast;
    fast.add("quick");
    fast.add("also_quick");
    auto done = fast.go("/x", inputs);
    // No stage of this pipe answers, so 0 means that the run ended without a builtin error, not
    // that a response was given.
    EXPECT_EQ(builtin_status(done), 0);
    EXPECT_TRUE(fast.telemetry.sink->log_messages().empty());
}

// The forward pass and the file pipeline share the request's deadline: one that passes while a
// file stage waits answers 408 as the file pipeline's time-out, the forward pass's inverse steps
// still run, and the request comes back to the context.
TEST(RequestPipeline, DeadlineDuringTheFileStagesAnswers408) {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/tarvex-pipeline-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    { std::ofstream(root / "page.html") << "page"; }
    Pipe run;
    run.add("quick");
    // The file stage writes into the same log as the forward stages, which lets one list show the
    // order across both pipelines. Its wait of 5000 ms is far beyond the 300 ms budget.
    std::vector<core::StagePtr<http::HttpFileContext>> file_stages = {
        std::make_shared<ScriptedStage<http::HttpFileContext>>(
            "slow_file", run.log, ScriptedStage<http::HttpFileContext>::Behaviour{},
            ScriptedStage<http::HttpFileContext>::InverseBehaviour{}, 5000ms)};
    RequestPipelineInputs inputs;
    inputs.timeout = std::chrono::milliseconds(300);
    inputs.file_stages = std::make_shared<const FileStages>(file_stages);
    // Built by hand instead of through go, because the file pipeline needs a configuration whose
    // root is the temporary folder, and go makes its context itself.
    auto context = make_context("/page.html", run.telemetry.emitter);
    context.configuration =
        testing::layers({testing::host_block("root \"" + root.string() + "\"")});
    inputs.stages = std::make_shared<const HttpStages>(run.stages);
    const auto started = std::chrono::steady_clock::now();
    testing::run(run_request_pipeline(context, inputs));
    // A stage that was not cut would take 5 s, so anything under 4 s shows that the wait was
    // interrupted, with ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    // slow_file has no inverse entry because it did not complete, while quick, which belongs to
    // the forward pass, still gets its inverse step.
    EXPECT_EQ(run.log, (std::vector<std::string>{"quick", "slow_file", "quick.inverse"}));
    EXPECT_EQ(builtin_status(context), 408);
    EXPECT_TRUE(context.request.has_value());
    // Unlike a time-out in the forward pass, which logs a message, this one leaves no log record
    // here.
    EXPECT_TRUE(run.telemetry.sink->log_messages().empty());
    std::filesystem::remove_all(root);
}

// Requests run one after another on a coroutine bound to one deadline object, as on an HTTP/1
// connection: each request's time-out cuts only that request, wherever the timer stood from the
// requests before it, and the coroutine goes on uncancelled afterwards.
TEST(RequestDeadline, RequestsOfOneCoroutineEachGetTheirOwnTimeOut) {
    struct Case {
        std::string name;
        std::chrono::milliseconds stage_wait;  // 0: the stage does not wait
        std::chrono::milliseconds timeout;
        std::uint16_t status;  // 0: the stage's own answer went through
        bool file_stage = false;
    };
    // The order of the cases matters, because each starts with the timer where the one before left
    // it. The first leaves a timer set for 10 s, which the second must bring forward to 100 ms;
    // the third's 100 ms timer fires during the idle wait, so the fourth must arm it anew. Moving
    // a case changes what is tested.
    const std::vector<Case> cases = {
        {"quick_long_budget", 0ms, 10000ms, 0},
        // Earlier than the pending timer of the request before: the timer is moved up.
        {"slow_short_budget", 5000ms, 100ms, 408},
        {"quick_short_budget", 0ms, 100ms, 0},
        // The timer of the request before fires while nothing runs; this one is re-armed.
        {"slow_after_idle_timer", 5000ms, 300ms, 408},
        {"waits_within_budget", 50ms, 5000ms, 0},
        {"slow_file_stage", 5000ms, 300ms, 408, true},
    };
    char pattern[] = "/tmp/tarvex-pipeline-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    { std::ofstream(root / "page.html") << "page"; }

    asio::io_context io(1);
    auto deadline = std::make_shared<RequestDeadline>(io.get_executor());
    // Results are collected inside the coroutine and checked after io.run. The ASSERT macros leave
    // a function with a plain return, which a coroutine may not contain.
    struct Seen {
        std::uint16_t status = 0;
        std::chrono::steady_clock::duration took{};
        bool request_back = false;
        std::vector<std::string> log;
    };
    std::vector<Seen> seen;
    bool idle_wait_completed = false;
    // The coroutine reaches its captures through the lambda object itself, so the lambda is kept
    // in a named variable that outlives io.run. Calling a temporary lambda would leave the
    // coroutine with a dangling reference once the full expression ended.
    auto requests = [&]() -> asio::awaitable<void> {
        for (const Case& c : cases) {
            Pipe run;
            std::shared_ptr<const FileStages> file_stages;
            // The forward stage only continues here, so that the file pipeline gets its turn. In
            // the other cases the stage answers 200 and stops, which means no file is looked up.
            if (c.file_stage) {
                run.add("quick");
                file_stages = std::make_shared<const FileStages>(
                    FileStages{std::make_shared<ScriptedStage<http::HttpFileContext>>(
                        "slow_file", run.log, ScriptedStage<http::HttpFileContext>::Behaviour{},
                        ScriptedStage<http::HttpFileContext>::InverseBehaviour{}, c.stage_wait)});
            } else {
                run.add(
                    c.name, [](http::HttpContext& x) { return answer(x, 200); },
                    Stage::InverseBehaviour{}, c.stage_wait);
            }
            RequestPipelineInputs inputs;
            inputs.timeout = c.timeout;
            // The pipeline gets a plain pointer; the shared_ptr outside the coroutine keeps the
            // object alive for all the requests.
            inputs.deadline = deadline.get();
            inputs.stages = std::make_shared<const HttpStages>(run.stages);
            inputs.file_stages = file_stages;
            auto context = make_context(c.file_stage ? "/page.html" : "/x", run.telemetry.emitter);
            if (c.file_stage) {
                context.configuration =
                    testing::layers({testing::host_block("root \"" + root.string() + "\"")});
            }
            const auto started = std::chrono::steady_clock::now();
            co_await run_request_pipeline(context, inputs);
            // The log is copied because run is destroyed at the end of each round.
            seen.push_back({builtin_status(context), std::chrono::steady_clock::now() - started,
                            context.request.has_value(), run.log});
            if (c.name == "quick_short_budget") {
                // Outlives that request's budget: the timer fires with nothing to cut.
                asio::steady_timer idle(co_await asio::this_coro::executor);
                idle.expires_after(200ms);
                co_await idle.async_wait(asio::use_awaitable);
                // Reached only if the timer firing meanwhile did not cancel the coroutine: a
                // cancelled async_wait would throw operation_aborted instead.
                idle_wait_completed = true;
            }
        }
        deadline->close();
    };
    // The slot is how the deadline reaches this coroutine: cancelling through it interrupts
    // whatever the request is waiting on. use_future passes on an exception that ends the
    // coroutine, and done.get() throws it again in the test.
    auto done = asio::co_spawn(io, requests(),
                               asio::bind_cancellation_slot(deadline->slot(), asio::use_future));
    io.run();
    done.get();
    // Has to be an ASSERT, since the loop below indexes seen by the position in cases.
    ASSERT_EQ(seen.size(), cases.size());
    EXPECT_TRUE(idle_wait_completed);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(seen[i].status, c.status) << c.name;
        EXPECT_TRUE(seen[i].request_back) << c.name;
        if (c.status == 408) {
            // A time-out that came before the request's own budget was used up would be the work
            // of a timer left over from an earlier request. The upper bound of 3 s lies below the
            // stage's 5 s wait, so the stage cannot have run to its end.
            EXPECT_GE(seen[i].took, c.timeout) << c.name;
            EXPECT_LT(seen[i].took, 3s) << c.name;
        }
        if (c.file_stage) {
            EXPECT_EQ(seen[i].log,
                      (std::vector<std::string>{"quick", "slow_file", "quick.inverse"}));
        }
    }
    // Closing let go of the pending wait, which held the object.
    EXPECT_EQ(deadline.use_count(), 1);
    std::filesystem::remove_all(root);
}

// The counterpart of the Custom answer in the first test, whose pipeline span ends without a
// status: a builtin error gives the span a status that names its code.
TEST(RequestPipeline, PipelineSpanEndNamesBuiltinErrors) {
    Pipe run;
    run.add("deny", [](http::HttpContext& c) -> core::StageResult {
        c.response = http::HttpResponse::builtin_error(404);
        return core::StageControl::Stop;
    });
    run.go("/x");
    auto ends = run.telemetry.sink->all<observability::SpanEndEvent>();
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back()->name.view(), "tarvex.pipeline.execute");
    EXPECT_EQ(ends.back()->status, "builtin error 404");
}

// Attributes that a stage records on the request belong to the span open at that moment and are
// not carried on. Only the forward span of tagger ends with two; after, the inverse steps and the
// pipeline itself end with none.
TEST(RequestPipeline, StageAttributesGoToTheirOwnSpanEnd) {
    Pipe run;
    run.add("tagger", [](http::HttpContext& c) -> core::StageResult {
        http::request_attributes_mut(c)["one"] = std::int64_t{1};
        http::request_attributes_mut(c)["two"] = std::string("2");
        return core::StageControl::Continue;
    });
    run.add("after");
    run.go("/x");
    for (const auto* end : run.telemetry.sink->all<observability::SpanEndEvent>()) {
        const bool tagger = end->name.view() == "tarvex.stage.tagger";
        EXPECT_EQ(end->attributes.size(), tagger ? 2u : 0u) << end->name.view();
    }
}

// With no request key to hang them on, no spans are sent, and as nothing fails there is no log
// record either.
TEST(RequestPipeline, NoSpansWithoutRequestSpanKey) {
    Pipe run;
    run.add("a");
    run.go("/x", {}, "");
    EXPECT_TRUE(run.telemetry.sink->events.empty());
}

TEST(LocationPrefix, StripsCountedSegments) {
    // The prefix is removed by count, and the target is kept as it was written. In "/a%2Fb/c" the
    // encoded slash separates two segments of the canonical path "/a/b/c", so removing two takes
    // away "/a%2Fb" and leaves "/c". A path with nothing left becomes "/", the query stays, and an
    // absolute target keeps its scheme and host. "/one" has one segment where two are asked for,
    // so it is refused.
    struct Case {
        std::string target;
        std::size_t segments;
        std::string canonical;  // routing path when it differs from the URI's
        std::string result;     // empty: refused
    };
    const Case cases[] = {
        {"/api/users?id=7", 1, "", "/users?id=7"},
        {"/api", 1, "", "/"},
        {"/api/", 1, "", "/"},
        {"/api?", 1, "", "/?"},
        {"/api?x=1", 1, "", "/?x=1"},
        {"/other/users", 1, "", "/users"},  // counted, not compared
        {"/one", 2, "", ""},
        {"/a%2Fb/c", 2, "/a/b/c", "/c"},
        {"http://example.com/api/x", 1, "", "http://example.com/x"},
    };
    for (const Case& c : cases) {
        // The function is called directly, without stages or an emitter.
        auto context = make_context(c.target, nullptr);
        // Set only where the routing path differs from the target; otherwise the segments are
        // counted on the request's own URI.
        if (!c.canonical.empty()) {
            context.canonical_uri = *http::Uri::parse(c.canonical);
        }
        const bool ok = strip_location_prefix(context, c.segments);
        EXPECT_EQ(ok, !c.result.empty()) << c.target;
        if (ok) {
            EXPECT_EQ(context.request->uri.to_string(), c.result) << c.target;
        }
    }
}

// The refusal comes before the first stage and before the pipeline span: go passes its default
// span key, yet the sink stays empty. The request is gone from the context afterwards, unlike
// after a time-out in the file stages.
TEST(LocationPrefix, TooFewSegmentsAnswer400WithoutLogging) {
    Pipe run;
    run.add("never");
    RequestPipelineInputs inputs;
    inputs.route_segments = 2;
    auto context = run.go("/one", inputs);
    EXPECT_EQ(builtin_status(context), 400);
    EXPECT_FALSE(context.request.has_value());
    EXPECT_TRUE(run.log.empty());
    EXPECT_TRUE(run.telemetry.sink->events.empty());
}

TEST(LocationPrefix, ARerunDoesNotStripTwice) {
    Pipe run;
    std::vector<std::string> seen;
    // The stage records the path it is shown, since what matters is the URI that stages see on
    // each run.
    run.add("look", [&](http::HttpContext& c) -> core::StageResult {
        seen.emplace_back(c.request->uri.path_and_query());
        return core::StageControl::Continue;
    });
    auto context = make_context("/api/v1/users", run.telemetry.emitter);
    RequestPipelineInputs inputs;
    inputs.stages = std::make_shared<const HttpStages>(run.stages);
    inputs.route_segments = 1;
    testing::run(run_request_pipeline(context, inputs));
    inputs.log_prefix = "Error ";
    // The same context goes through again with route_segments still 1. Stripping a second time
    // would turn "/v1/users" into "/users".
    testing::run(run_request_pipeline(context, inputs));
    EXPECT_EQ(seen, (std::vector<std::string>{"/v1/users", "/v1/users"}));
}

}  // namespace
}  // namespace tarvex::http_server

namespace tarvex::http_server {
namespace {

// A sampler that drops the pipeline's spans (attribute rules match only the request span) must
// not leave span ends without their starts.
TEST(RequestPipeline, DroppedSpansSendNoEnds) {
    auto sink = std::make_shared<testing::RecordingSink>();
    // An emitter is built here, in place of the one from make_telemetry, to give it sampling
    // rules.
    observability::TraceSampler rules;
    rules.mode = observability::TraceSamplingMode::AttributeBased;
    auto emitter = std::make_shared<const observability::ObservabilityEmitter>(
        std::vector<std::shared_ptr<observability::ObservabilitySink>>{sink}, rules);
    std::vector<std::string> log;
    auto context = make_context("/x", emitter);
    RequestPipelineInputs inputs;
    inputs.stages = std::make_shared<const HttpStages>(
        HttpStages{std::make_shared<Stage>("a", log), std::make_shared<Stage>("b", log)});
    inputs.request_span_key = "request:1";
    testing::run(run_request_pipeline(context, inputs));
    // Sampling concerns only what is recorded: both stages and their inverse steps run as they
    // would with spans.
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "b.inverse", "a.inverse"}));
    EXPECT_TRUE(sink->events.empty());
}

}  // namespace
}  // namespace tarvex::http_server

namespace tarvex::http_server {
namespace {

using namespace std::chrono_literals;

// How a stage of the table below gives its answer.
enum class Answer : std::uint8_t {
    AtOnce,   // from run_now
    Awaited,  // only from run, which does not wait
    Waits,    // only from run, after waiting long enough for any time-out to cut it
    Skips,    // it skips
};

// A stage whose way of answering is set from outside. run_now answers for AtOnce and gives nullopt
// for the other values, which leaves the answer to run; both get it from give, so the behaviour is
// the same on either path. It works for both the request and the file context.
template <typename Context>
class AnsweringStage final : public core::Stage<Context> {
  public:
    using Behaviour = std::function<core::StageResult(Context&)>;
    AnsweringStage(std::string name, Answer answer, bool inverse, Behaviour behaviour)
        : name_(std::move(name)),
          answer_(answer),
          inverse_(inverse),
          behaviour_(std::move(behaviour)) {}

    std::string_view name() const override { return name_; }
    std::vector<core::StageConstraint> constraints() const override { return {}; }
    // nullopt means "no answer yet", which is different from an answer of Continue: the caller has
    // to await run to learn the result.
    std::optional<core::StageResult> run_now(Context& context) override {
        if (answer_ != Answer::AtOnce) {
            return std::nullopt;
        }
        return give(context);
    }
    // For Waits the 5 s timer is the point where a deadline can cut in. The cancelled wait throws,
    // so give is not reached and the behaviour has no effect. For Awaited there is no suspension
    // of its own before the answer.
    asio::awaitable<core::StageResult> run(Context& context) override {
        if (answer_ == Answer::Waits) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(5s);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return give(context);
    }
    // Does nothing and succeeds, whatever has_inverse says.
    asio::awaitable<core::InverseResult> run_inverse(Context&) override {
        co_return core::InverseResult{};
    }
    bool skips(const Context&) const override { return answer_ == Answer::Skips; }
    // The expected ends in the table list an inverse span for stages with either value, so the
    // flag must not show in the spans.
    bool has_inverse() const override { return inverse_; }

  private:
    // Calling an empty std::function would throw bad_function_call, so a stage without a behaviour
    // continues instead.
    core::StageResult give(Context& context) {
        return behaviour_ ? behaviour_(context) : core::StageResult(core::StageControl::Continue);
    }

    std::string name_;
    Answer answer_;
    bool inverse_;
    Behaviour behaviour_;
};

// The defaults keep the table short: {"a"} alone is a stage that answers at once, reports no
// inverse and continues.
struct StagePlan {
    std::string name;
    Answer answer = Answer::AtOnce;
    bool inverse = false;
    // What the stage does: nothing (continue), "stop" (answers 201 and stops), "fail", "tag"
    // (records an attribute and continues).
    std::string does;
};

// Builds the same plans in two forms. With at_once false the stages marked AtOnce become Awaited,
// while Awaited, Waits and Skips stay as they are, so the two forms differ only in how an answer
// is delivered. http_context_of lets the same behaviours serve both kinds of context.
template <typename Context>
std::vector<core::StagePtr<Context>> make_stages(const std::vector<StagePlan>& plans,
                                                 bool at_once) {
    std::vector<core::StagePtr<Context>> out;
    for (const StagePlan& plan : plans) {
        // Stays empty for a text in does that is not handled below, and the stage then continues.
        typename AnsweringStage<Context>::Behaviour behaviour;
        if (plan.does == "stop") {
            behaviour = [](Context& c) -> core::StageResult {
                http::HttpResponseMessage response;
                response.status = 201;
                http_context_of(c).response = http::HttpResponse::custom(std::move(response));
                return core::StageControl::Stop;
            };
        } else if (plan.does == "fail") {
            behaviour = [](Context&) -> core::StageResult { return core::pipeline_failed("no"); };
        } else if (plan.does == "tag") {
            behaviour = [](Context& c) -> core::StageResult {
                http::request_attributes_mut(http_context_of(c))["tagged"] = std::int64_t{1};
                return core::StageControl::Continue;
            };
        }
        const Answer answer =
            plan.answer == Answer::AtOnce && !at_once ? Answer::Awaited : plan.answer;
        out.push_back(
            std::make_shared<AnsweringStage<Context>>(plan.name, answer, plan.inverse, behaviour));
    }
    return out;
}

// " name=value" for each attribute, with `root` and `page` in texts written ROOT and /PAGE.
std::string attribute_story(const std::vector<observability::Attribute>& attributes,
                            const std::string& root, const std::string& page) {
    // File names differ between the variants and the folder differs between test runs, so both are
    // replaced by fixed words before stories are compared. A resolved path such as root +
    // "/page3.html" becomes "ROOT/PAGE".
    std::string out;
    for (const auto& a : attributes) {
        std::string value = std::visit(
            [](const auto& v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                // Tested before the arithmetic case because bool is arithmetic too and would
                // otherwise be written as 1 or 0.
                if constexpr (std::is_same_v<T, bool>) {
                    return v ? "true" : "false";
                } else if constexpr (std::is_arithmetic_v<T>) {
                    // A double gets six decimals from std::to_string, so a budget of zero reads
                    // "0.000000", as the expected time-out text has it.
                    return std::to_string(v);
                } else {
                    return std::string(v);
                }
            },
            a.value);
        for (const auto& [from, to] :
             {std::pair{root, std::string("ROOT")}, std::pair{page, std::string("/PAGE")}}) {
            // Each search begins at the front again, so the loop ends only if the text searched
            // for is not empty and its replacement does not contain it. Both hold for the pairs
            // above.
            for (std::size_t at; (at = value.find(from)) != std::string::npos;) {
                value.replace(at, from.size(), to);
            }
        }
        out.append(" ").append(a.name).append("=").append(value);
    }
    return out;
}

// The spans as the sink saw them, in its order: starts with their parent's name and their
// attributes, ends with their status and attributes.
std::vector<std::string> span_story(const testing::RecordingSink& sink, const std::string& root,
                                    const std::string& page) {
    // Starts are noted as they come, so a parent can be shown by name once its own start has been
    // seen. Keys are replaced by names because they need not be equal from one run to the next.
    std::map<std::string, std::string> names;  // by key
    std::vector<std::string> story;
    for (const auto& event : sink.events) {
        if (const auto* s = event.get<observability::SpanStartEvent>()) {
            names[std::string(s->key)] = std::string(s->name.view());
            std::string line = "+" + names[std::string(s->key)];
            if (const auto* parent = std::get_if<observability::LocalParent>(&s->parent)) {
                const auto it = names.find(std::string(parent->key));
                // A parent that was not started in this sink is shown by its key; the request's
                // span appears as "request:1" this way.
                line += " in " + (it == names.end() ? parent->key : it->second);
            }
            story.push_back(line + attribute_story(s->attributes, root, page));
        } else if (const auto* e = event.get<observability::SpanEndEvent>()) {
            std::string line = "-" + std::string(e->name.view());
            if (e->status) {
                line += " (" + *e->status + ")";
            }
            story.push_back(line + attribute_story(e->attributes, root, page));
        }
    }
    return story;
}

// A traced pipeline whose stages answer at once runs them without coroutines and gives the
// spans that the same stages give when they answer only after being awaited: the same spans,
// parents, order, statuses and attributes, whether a stage waits, fails, stops or is cut by the
// time-out, with or without the driver's deadline, and whether the file is found at once (in
// the cache of resolved files) or only by the resolution's coroutine.
TEST(RequestPipeline, StagesAnsweringAtOnceGiveTheSpansOfAwaitedOnes) {
    // status is compared with builtin_status, so the case that stops with 201 also expects 0: its
    // answer is Custom.
    struct Case {
        std::string name;
        std::vector<StagePlan> stages;
        std::vector<StagePlan> file_stages;
        std::optional<std::chrono::milliseconds> timeout;
        std::uint16_t status;  // builtin error; 0: none
        // The stage spans' ends, in the order they reach the sink.
        std::vector<std::string> ends;
    };
    // A file found: what the resolution's span ends with.
    const std::string resolved =
        "-tarvex.pipeline.file_resolve tarvex.file_resolve.outcome=resolved "
        "tarvex.file_resolve.resolved_path=ROOT/PAGE";
    // Belongs to a cut in the forward pass. A cut file stage ends with the same status but without
    // the attribute, which is why that case spells its text out.
    const std::string timeout_text =
        " (Pipeline couldn't complete (timeout or error)) tarvex.pipeline.timeout_secs=0.000000";
    // The ends show the rules for each outcome. File inverse steps come before those of the
    // forward stages, each last first. A failed forward stage leaves no inverse steps; a failed or
    // cut file stage drops those of the file pipeline, but the forward stages keep theirs. A stage
    // that stops keeps the file from being resolved at all. A skipped stage still has both spans.
    const std::vector<Case> cases = {
        {"all at once",
         {{"a"},
          {"s", Answer::Skips},
          {"i", Answer::AtOnce, true},
          {"t", Answer::AtOnce, false, "tag"}},
         {{"f"}, {"g", Answer::AtOnce, true}},
         5000ms,
         0,
         {"-tarvex.stage.a", "-tarvex.stage.s", "-tarvex.stage.i", "-tarvex.stage.t tagged=1",
          resolved, "-tarvex.stage.f", "-tarvex.stage.g", "-tarvex.stage.g.inverse",
          "-tarvex.stage.f.inverse", "-tarvex.stage.t.inverse", "-tarvex.stage.i.inverse",
          "-tarvex.stage.s.inverse", "-tarvex.stage.a.inverse"}},
        {"a forward stage waits",
         {{"a"}, {"w", Answer::Awaited, true}, {"b"}},
         {{"f"}, {"v", Answer::Awaited}, {"g"}},
         std::nullopt,
         0,
         {"-tarvex.stage.a", "-tarvex.stage.w", "-tarvex.stage.b", resolved, "-tarvex.stage.f",
          "-tarvex.stage.v", "-tarvex.stage.g", "-tarvex.stage.g.inverse",
          "-tarvex.stage.v.inverse", "-tarvex.stage.f.inverse", "-tarvex.stage.b.inverse",
          "-tarvex.stage.w.inverse", "-tarvex.stage.a.inverse"}},
        {"a stage fails",
         {{"a"}, {"x", Answer::AtOnce, false, "fail"}, {"never"}},
         {},
         5000ms,
         500,
         {"-tarvex.stage.a", "-tarvex.stage.x (pipeline error: no)"}},
        {"a file stage fails",
         {{"a"}},
         {{"f", Answer::AtOnce, true}, {"x", Answer::AtOnce, false, "fail"}, {"never"}},
         5000ms,
         500,
         {"-tarvex.stage.a", resolved, "-tarvex.stage.f", "-tarvex.stage.x (pipeline error: no)",
          "-tarvex.stage.a.inverse"}},
        {"a stage stops",
         {{"a", Answer::AtOnce, true}, {"stop", Answer::AtOnce, false, "stop"}, {"never"}},
         {{"f"}},
         5000ms,
         0,
         {"-tarvex.stage.a", "-tarvex.stage.stop", "-tarvex.stage.stop.inverse",
          "-tarvex.stage.a.inverse"}},
        {"the time-out cuts a waiting stage",
         {{"a"}, {"slow", Answer::Waits}, {"never"}},
         {},
         0ms,
         408,
         {"-tarvex.stage.a", "-tarvex.stage.slow" + timeout_text}},
        {"the time-out cuts a waiting file stage",
         {{"a", Answer::AtOnce, true}},
         {{"f"}, {"slow", Answer::Waits}, {"never"}},
         200ms,
         408,
         {"-tarvex.stage.a", resolved, "-tarvex.stage.f",
          "-tarvex.stage.slow (Pipeline couldn't complete (timeout or error))",
          "-tarvex.stage.a.inverse"}},
    };
    char pattern[] = "/tmp/tarvex-pipeline-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    // A file requested once already is found in the cache; one requested for the first time is
    // not. All are there from the start: a change to the folder would send the cached one back
    // to the resolution.
    const std::size_t fresh_files = cases.size() * 2 * 2;
    for (std::size_t i = 0; i <= fresh_files; ++i) {
        std::ofstream(root / ("page" + std::to_string(i) + ".html")) << "page";
    }
    std::size_t files = 0;
    // page0 is the cached file. The counter is raised before use, so fresh names start at page1
    // and each is handed out once.
    auto page = [&](bool cached) {
        return "/page" + std::to_string(cached ? 0 : ++files) + ".html";
    };
    {
        // Requests page0 once, so the cached variants find it already resolved. This has to come
        // after all the files are written and before the first case.
        Pipe warm;
        warm.telemetry = testing::make_telemetry(false);
        auto context = make_context(page(true), warm.telemetry.emitter);
        context.configuration =
            testing::layers({testing::host_block("root \"" + root.string() + "\"")});
        testing::run(run_request_pipeline(context, {}));
    }

    for (const Case& c : cases) {
        for (const bool driver_deadline : {false, true}) {
            std::vector<std::string> stories[4];
            // The two properties are read from the number: 0 is at once and cached, 1 at once and
            // resolved, 2 awaited and cached, 3 awaited and resolved.
            for (const int variant : {0, 1, 2, 3}) {
                const bool at_once = variant < 2;
                const bool cached = variant % 2 == 0;
                const std::string what =
                    c.name + (at_once ? ", at once" : ", awaited") +
                    (cached ? ", cached" : ", resolved") +
                    (driver_deadline ? ", driver's deadline" : ", spawned deadline");
                auto telemetry = testing::make_telemetry();
                const std::string name = page(cached);
                auto context = make_context(name, telemetry.emitter);
                context.configuration =
                    testing::layers({testing::host_block("root \"" + root.string() + "\"")});
                // Each variant has its own loop and deadline, so no timer from one run can reach
                // into the next.
                asio::io_context io(1);
                auto deadline = std::make_shared<RequestDeadline>(io.get_executor());
                RequestPipelineInputs inputs;
                inputs.stages = std::make_shared<const HttpStages>(
                    make_stages<http::HttpContext>(c.stages, at_once));
                inputs.file_stages = std::make_shared<const FileStages>(
                    make_stages<http::HttpFileContext>(c.file_stages, at_once));
                inputs.timeout = c.timeout;
                // With null the pipeline has to keep the time-out by itself. The coroutine is
                // bound to the deadline's slot in both cases, so the way it is started stays the
                // same.
                inputs.deadline = driver_deadline ? deadline.get() : nullptr;
                inputs.request_span_key = "request:1";
                auto requests = [&]() -> asio::awaitable<void> {
                    co_await run_request_pipeline(context, inputs);
                    // A wait still pending for a budget of 5000 ms would keep io.run from
                    // returning although the request is done; closing the deadline ends it.
                    deadline->close();
                };
                auto done = asio::co_spawn(
                    io, requests(),
                    asio::bind_cancellation_slot(deadline->slot(), asio::use_future));
                io.run();
                done.get();
                EXPECT_EQ(builtin_status(context), c.status) << what;
                stories[variant] = span_story(*telemetry.sink, root.string(), name);
                // Only ends of stage spans and of the file resolution are kept, which leaves the
                // table free of the pipeline's own span. The full story, with starts and parents,
                // is covered by the comparison of the variants.
                std::vector<std::string> ends;
                for (const std::string& line : stories[variant]) {
                    if (line.starts_with("-tarvex.stage.") ||
                        line.starts_with("-tarvex.pipeline.file_resolve")) {
                        ends.push_back(line);
                    }
                }
                EXPECT_EQ(ends, c.ends) << what;
            }
            // Variant 0 is the measure for the others, so a difference is reported against the run
            // that is at once and cached.
            for (const int variant : {1, 2, 3}) {
                EXPECT_EQ(stories[0], stories[variant])
                    << c.name << ", variant " << variant << (driver_deadline ? ", driver's" : "");
            }
            // Every span starts before it ends, under the pipeline's span or the request's.
            const auto& story = stories[0];
            // An ASSERT, because front() on an empty story is undefined.
            ASSERT_FALSE(story.empty()) << c.name;
            EXPECT_EQ(story.front(),
                      "+tarvex.pipeline.execute in request:1 tarvex.pipeline.log_prefix=")
                << c.name;
            for (const std::string& line : story) {
                if (line.starts_with("+tarvex.stage.") ||
                    line.starts_with("+tarvex.pipeline.file")) {
                    EXPECT_NE(line.find(" in tarvex.pipeline.execute"), std::string::npos) << line;
                }
            }
        }
    }
    // Every fresh file was used exactly once. A changed number of variants would break this count,
    // and could ask for a page that was not written.
    EXPECT_EQ(files, fresh_files);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tarvex::http_server
