/*
 * Runs small pipelines of scripted stages and checks two passes: forward, which asks the stages in
 * order until one stops or fails, and inverse, which goes back over those executed. Stages write
 * to the TestContext log while recording hooks keep their own list, so a test can compare what ran
 * with what was observed. run_sync drives a coroutine to its end on the calling thread. The passes
 * also exist as inline calls that give up at the first stage that must wait, and both forms must
 * have the same effect. The last test orders stages made by a registry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/pipeline_now.hpp"
#include "core/registries.hpp"
#include "core/stage.hpp"

namespace tarvex::core {
namespace {

namespace asio = boost::asio;

// The state that stages of one run share. Runs that are compared need a context each, because the
// log grows and the skip predicates read it.
struct TestContext {
    std::vector<std::string> log;
};

template <typename T>
T run_sync(asio::awaitable<T> task) {
    // run returns once no work is left, so whatever the coroutine holds by reference from the
    // caller stays valid until it has finished.
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) {
            // Thrown inside the completion handler, the exception leaves io.run and reaches the
            // caller, so out is not read while it is empty.
            std::rethrow_exception(e);
        }
        out.emplace(std::move(value));
    });
    io.run();
    return std::move(*out);
}

// A stage that logs its calls and answers with fixed results; it suspends once in each call so
// that the executor really resumes across suspension points.
class ScriptedStage final : public Stage<TestContext> {
  public:
    ScriptedStage(std::string name, StageResult run_result, InverseResult inverse_result = {})
        : name_(std::move(name)),
          run_(std::move(run_result)),
          inverse_(std::move(inverse_result)) {}

    std::string_view name() const override { return name_; }
    std::vector<StageConstraint> constraints() const override { return {}; }
    asio::awaitable<StageResult> run(TestContext& context) override {
        // Posting to its own executor suspends the coroutine and resumes it from the queue. The
        // log entry comes after that, so it also shows that the stage was resumed.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        context.log.push_back("run " + name_);
        co_return run_;
    }
    asio::awaitable<InverseResult> run_inverse(TestContext& context) override {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        context.log.push_back("inverse " + name_);
        co_return inverse_;
    }
    // Without a predicate the stage is not skipped.
    bool skips(const TestContext& context) const override { return skips_ && skips_(context); }
    bool has_inverse() const override { return has_inverse_; }

    // Public so that the helpers below can change both after construction, before the stage is
    // handed on as a StagePtr.
    std::function<bool(const TestContext&)> skips_;
    bool has_inverse_ = true;

  private:
    std::string name_;
    StageResult run_;
    InverseResult inverse_;
};

// Leaves the inverse, skipping, the answer at once and applicability to the base class, so that
// its defaults are in effect.
class ForwardOnlyStage final : public Stage<TestContext> {
  public:
    std::string_view name() const override { return "forward_only"; }
    std::vector<StageConstraint> constraints() const override { return {}; }
    asio::awaitable<StageResult> run(TestContext& context) override {
        context.log.push_back("run forward_only");
        co_return StageControl::Continue;
    }
};

// Answers at once unless told to wait; run is its answer after waiting.
class AtOnceStage final : public Stage<TestContext> {
  public:
    AtOnceStage(std::string name, bool waits, StageResult answer)
        : name_(std::move(name)), waits_(waits), answer_(std::move(answer)) {}
    std::string_view name() const override { return name_; }
    std::vector<StageConstraint> constraints() const override { return {}; }
    // An empty optional sends the executor to run instead. Nothing is logged in that case, so the
    // stage leaves one entry per pass: "now x" or "run x".
    std::optional<StageResult> run_now(TestContext& context) override {
        if (waits_)
            return std::nullopt;
        context.log.push_back("now " + name_);
        return answer_;
    }
    asio::awaitable<StageResult> run(TestContext& context) override {
        context.log.push_back("run " + name_);
        co_return answer_;
    }
    bool has_inverse() const override { return has_inverse_; }

    // run_inverse is left to the base class, so this flag shows in whether the inverse pass can be
    // done inline, not in the log.
    bool has_inverse_ = true;

  private:
    std::string name_;
    bool waits_;
    StageResult answer_;
};

// Turns each hook call into text with the stage's name and outcome, so that order and results are
// compared as one list.
class RecordingHooks final : public StageHooks<TestContext> {
  public:
    asio::awaitable<void> before_stage(const Stage<TestContext>& stage) override {
        calls.push_back("before " + std::string(stage.name()));
        co_return;
    }
    asio::awaitable<void> after_stage(const Stage<TestContext>& stage, const StageResult& result,
                                      TestContext&) override {
        calls.push_back("after " + std::string(stage.name()) + " " + describe(result));
        co_return;
    }
    asio::awaitable<void> before_inverse(const Stage<TestContext>& stage) override {
        calls.push_back("before_inverse " + std::string(stage.name()));
        co_return;
    }
    asio::awaitable<void> after_inverse(const Stage<TestContext>& stage,
                                        const InverseResult& result, TestContext&) override {
        calls.push_back("after_inverse " + std::string(stage.name()) +
                        (result ? " ok" : " " + result.error().to_string()));
        co_return;
    }
    std::vector<std::string> calls;

  private:
    // The error case comes first, since *result may be read only when there is a value.
    static std::string describe(const StageResult& result) {
        if (!result) {
            return result.error().to_string();
        }
        return *result == StageControl::Continue ? "continue" : "stop";
    }
};

using Stages = std::vector<StagePtr<TestContext>>;
using Log = std::vector<std::string>;

StagePtr<TestContext> stage(std::string name, StageResult run = StageControl::Continue,
                            InverseResult inverse = {}) {
    return std::make_shared<ScriptedStage>(std::move(name), std::move(run), std::move(inverse));
}

// The views point into the stages' own names, so the result must not outlive the stages.
std::vector<std::string_view> names(const ExecutedStages<TestContext>& executed) {
    std::vector<std::string_view> out;
    for (const auto* s : executed) {
        out.push_back(s->name());
    }
    return out;
}

// Skips while the context log does not hold `entry`; would stop the pass when it ran.
StagePtr<TestContext> skipping_unless(std::string name, std::string entry) {
    auto made = std::make_shared<ScriptedStage>(std::move(name), StageControl::Stop);
    // True, meaning skip, while the entry is missing. The log is read when the stage is asked, so
    // with "run a" as the entry the stage is skipped before stage a has run and runs after it.
    made->skips_ = [entry = std::move(entry)](const TestContext& context) {
        return std::find(context.log.begin(), context.log.end(), entry) == context.log.end();
    };
    return made;
}

StagePtr<TestContext> without_inverse(std::string name, StageResult run = StageControl::Continue) {
    // The inverse result is a failure, so an executor that asks for it although has_inverse_ is
    // false fails the pass, and the test sees it.
    auto made = std::make_shared<ScriptedStage>(std::move(name), std::move(run),
                                                pipeline_failed("must not be asked"));
    made->has_inverse_ = false;
    return made;
}

TEST(PipelineError, TextForms) {
    EXPECT_EQ(PipelineError::failed("upstream down").to_string(), "pipeline error: upstream down");
    EXPECT_EQ(PipelineError::terminated_by_stage().to_string(), "pipeline terminated by stage");
    EXPECT_EQ(PipelineError::failed("x").message(), "x");
}

TEST(RunPipelineForward, StopEndsThePassAndKeepsTheStoppingStage) {
    // c must not appear anywhere: not in the executed list, the log or the hook calls.
    Stages stages = {stage("a"), stage("b", StageControl::Stop), stage("c")};
    TestContext context;
    RecordingHooks hooks;
    auto forward = run_sync(run_pipeline_forward(stages, context, hooks));
    ASSERT_TRUE(forward);
    EXPECT_EQ(names(*forward), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(context.log, (Log{"run a", "run b"}));
    EXPECT_EQ(hooks.calls, (Log{"before a", "after a continue", "before b", "after b stop"}));

    // Walks the executed list backwards, starting with the stage that stopped: b, then a.
    auto inverse = run_sync(run_pipeline_inverse(std::move(*forward), context, hooks));
    EXPECT_TRUE(inverse);
    EXPECT_EQ(context.log, (Log{"run a", "run b", "inverse b", "inverse a"}));
    EXPECT_EQ(hooks.calls.back(), "after_inverse a ok");
}

// Hooks with plain forms: the executor must call those, at the same points and with the same
// results as the awaitable ones, and never the awaitable ones.
class PlainRecordingHooks final : public StageHooks<TestContext> {
  public:
    // The plain forms write the same texts as RecordingHooks, so the two lists can be compared
    // directly.
    void stage_begins(const Stage<TestContext>& stage) {
        calls.push_back("before " + std::string(stage.name()));
    }
    void stage_ends(const Stage<TestContext>& stage, const StageResult& result, TestContext&) {
        std::string outcome = !result                             ? result.error().to_string()
                              : *result == StageControl::Continue ? "continue"
                                                                  : "stop";
        calls.push_back("after " + std::string(stage.name()) + " " + outcome);
    }
    void inverse_begins(const Stage<TestContext>& stage) {
        calls.push_back("before_inverse " + std::string(stage.name()));
    }
    void inverse_ends(const Stage<TestContext>& stage, const InverseResult& result, TestContext&) {
        calls.push_back("after_inverse " + std::string(stage.name()) +
                        (result ? " ok" : " " + result.error().to_string()));
    }
    asio::awaitable<void> before_stage(const Stage<TestContext>&) override {
        ADD_FAILURE() << "awaitable hook called";
        co_return;
    }
    asio::awaitable<void> after_stage(const Stage<TestContext>&, const StageResult&,
                                      TestContext&) override {
        ADD_FAILURE() << "awaitable hook called";
        co_return;
    }
    asio::awaitable<void> before_inverse(const Stage<TestContext>&) override {
        ADD_FAILURE() << "awaitable hook called";
        co_return;
    }
    asio::awaitable<void> after_inverse(const Stage<TestContext>&, const InverseResult&,
                                        TestContext&) override {
        ADD_FAILURE() << "awaitable hook called";
        co_return;
    }
    std::vector<std::string> calls;
};

TEST(RunPipelineForward, PlainHooksSeeWhatAwaitableHooksSee) {
    // A stop, a failure and an inverse error. In the third, s is skipped because "never" is not
    // logged; the way back goes n, s, b and ends there, so a gets no inverse hook.
    const std::vector<Stages> cases = {
        {stage("a"), stage("b", StageControl::Stop), stage("c")},
        {stage("a"), stage("b", tl::unexpected(PipelineError::failed("boom"))), stage("c")},
        {stage("a"),
         stage("b", StageControl::Continue, tl::unexpected(PipelineError::terminated_by_stage())),
         skipping_unless("s", "never"), without_inverse("n")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        TestContext awaited_context;
        RecordingHooks awaited;
        auto forward = run_sync(run_pipeline_forward(cases[i], awaited_context, awaited));
        if (forward)
            run_sync(run_pipeline_inverse(std::move(*forward), awaited_context, awaited));

        // The same stage objects run a second time. That works because their scripted answers do
        // not change and the skip predicate reads the new context.
        TestContext plain_context;
        PlainRecordingHooks plain;
        auto plain_forward = run_sync(run_pipeline_forward(cases[i], plain_context, plain));
        if (plain_forward)
            run_sync(run_pipeline_inverse(std::move(*plain_forward), plain_context, plain));
        // Two empty lists would be equal as well, so the comparison proves something only when
        // calls were recorded.
        EXPECT_FALSE(awaited.calls.empty()) << i;
        EXPECT_EQ(plain.calls, awaited.calls) << i;
        EXPECT_EQ(plain_context.log, awaited_context.log) << i;
    }
}

// The passes run inline as far as their stages answer at once and resumed by a coroutine from
// the first that waits do what the coroutines do from the start: the same stages run, the
// hooks see the same, the results are the same, with hooks and without.
TEST(RunPipelineNow, InlineThenResumedPassesDoWhatTheCoroutinesDo) {
    // at_once and at_once_only answer from run_now, waits only from run. Scripted stages give no
    // answer at once either, so stage("a") also ends an inline pass, while a skipped stage does
    // not.
    auto at_once = [](std::string name, StageResult answer = StageControl::Continue) {
        return std::make_shared<AtOnceStage>(std::move(name), false, std::move(answer));
    };
    auto waits = [](std::string name, StageResult answer = StageControl::Continue) {
        return std::make_shared<AtOnceStage>(std::move(name), true, std::move(answer));
    };
    auto at_once_only = [](std::string name, StageResult answer = StageControl::Continue) {
        auto made = std::make_shared<AtOnceStage>(std::move(name), false, std::move(answer));
        made->has_inverse_ = false;
        return made;
    };
    struct Case {
        const char* what;
        Stages stages;
        bool forward_inline;  // the forward pass needs no coroutine
        // Looked at only when the forward pass succeeds, since a failed one leaves no executed
        // list; in the failing cases the value has no effect.
        bool inverse_inline;  // nor does the inverse pass
    };
    // An inline inverse pass gets only past stages without an inverse. With a, n and m, of which a
    // alone has one, it takes m and n and leaves 1 stage, so a needs the coroutine.
    const Case cases[] = {
        {"all at once, none with an inverse",
         {at_once_only("n"), skipping_unless("s", "never"), at_once_only("m")},
         true,
         false},  // a skipping stage still has its inverse
        {"all at once without inverses",
         {at_once_only("n"), at_once_only("m", StageControl::Stop), stage("never")},
         true,
         true},
        {"at once, the first with an inverse",
         {at_once("a"), at_once_only("n"), at_once_only("m")},
         true,
         false},
        {"one waits midway",
         {at_once("a"), waits("w"), at_once("b"), without_inverse("n")},
         false,
         false},
        {"the first waits", {waits("w"), at_once("a")}, false, false},
        {"fails at once",
         {at_once("a"), at_once("f", pipeline_failed("no")), stage("never")},
         true,
         true},
        {"fails after waiting",
         {at_once("a"), waits("f", pipeline_failed("no")), stage("never")},
         false,
         true},
        {"stops at once",
         {at_once("a"), at_once("s", StageControl::Stop), stage("never")},
         true,
         false},
        {"inverse fails",
         {stage("a"), stage("b", StageControl::Continue, pipeline_failed("back")),
          without_inverse("n")},
         false,
         false},
        {"empty", {}, true, true},
    };
    for (const Case& c : cases) {
        TestContext awaited_context;
        PlainRecordingHooks awaited;
        auto forward = run_sync(run_pipeline_forward(c.stages, awaited_context, awaited));
        // Stays empty when the forward pass fails, which text below shows as "none".
        std::optional<InverseResult> inverse;
        // *forward is passed without a move because its names are compared further down.
        if (forward)
            inverse = run_sync(run_pipeline_inverse(*forward, awaited_context, awaited));

        TestContext inline_context;
        PlainRecordingHooks hooks;
        // Set by the inline pass to the stage where the coroutine has to take over. In "one waits
        // midway" that is 1: a has answered, w has not.
        std::size_t at = 0;
        auto now = run_pipeline_forward_now(c.stages, inline_context, hooks, at);
        EXPECT_EQ(now.has_value(), c.forward_inline) << c.what;
        // The two halves together must call the begin hook of the waiting stage once. A second
        // call would make hooks.calls differ from the reference below.
        if (!now)
            now = run_sync(run_pipeline_forward_from(c.stages, inline_context, hooks, at));
        ASSERT_EQ(now->has_value(), forward.has_value()) << c.what;
        std::optional<InverseResult> inline_inverse;
        if (*now) {
            EXPECT_EQ(names(**now), names(*forward)) << c.what;
            std::size_t left = 0;
            // left is the number of executed stages, counted from the front, that still have to be
            // gone back over. In "one waits midway" n is done inline and b has an inverse, so left
            // is 3 and the coroutine takes b, w and a.
            inline_inverse = run_pipeline_inverse_now(**now, inline_context, hooks, left);
            EXPECT_EQ(inline_inverse.has_value(), c.inverse_inline) << c.what;
            if (!inline_inverse)
                inline_inverse = run_sync(run_pipeline_inverse(
                    ExecutedStages<TestContext>(std::span(c.stages).first(left)), inline_context,
                    hooks));
        } else {
            EXPECT_EQ(now->error(), forward.error()) << c.what;
        }
        auto text = [](const std::optional<InverseResult>& r) -> std::string {
            return !r ? "none" : *r ? "ok" : r->error().to_string();
        };
        EXPECT_EQ(text(inline_inverse), text(inverse)) << c.what;
        EXPECT_EQ(hooks.calls, awaited.calls) << c.what;
        EXPECT_EQ(inline_context.log, awaited_context.log) << c.what;

        // Without hooks, the same stages run.
        TestContext unhooked;
        NoStageHooks none;
        auto plain = run_pipeline_forward_now(c.stages, unhooked, none, at);
        if (!plain)
            plain = run_sync(run_pipeline_forward_from(c.stages, unhooked, none, at));
        if (*plain) {
            std::size_t left = 0;
            // A result, even a failed one, means the pass is over; only an empty optional leaves
            // stages for the coroutine.
            if (!run_pipeline_inverse_now(**plain, unhooked, none, left))
                run_sync(run_pipeline_inverse(
                    ExecutedStages<TestContext>(std::span(c.stages).first(left)), unhooked, none));
        }
        EXPECT_EQ(unhooked.log, awaited_context.log) << c.what;
    }
}

TEST(RunPipelineForward, FailureDropsTheExecutedListAfterTheHookSawIt) {
    Stages stages = {stage("a"), stage("b", tl::unexpected(PipelineError::failed("boom"))),
                     stage("c")};
    TestContext context;
    RecordingHooks hooks;
    // The result holds the error in place of the list, so a caller has nothing to run an inverse
    // pass with, although a did run.
    auto forward = run_sync(run_pipeline_forward(stages, context, hooks));
    ASSERT_FALSE(forward);
    EXPECT_EQ(forward.error(), PipelineError::failed("boom"));
    EXPECT_EQ(context.log, (Log{"run a", "run b"}));
    EXPECT_EQ(hooks.calls.back(), "after b pipeline error: boom");
}

TEST(RunPipelineForward, EmptyPipeline) {
    Stages stages;
    TestContext context;
    RecordingHooks hooks;
    // No stages is a success with an empty list, not an error, and the inverse pass over that list
    // succeeds as well.
    auto forward = run_sync(run_pipeline_forward(stages, context, hooks));
    ASSERT_TRUE(forward);
    EXPECT_TRUE(forward->empty());
    EXPECT_TRUE(run_sync(run_pipeline_inverse(std::move(*forward), context, hooks)));
    EXPECT_TRUE(hooks.calls.empty());
    EXPECT_TRUE(run_sync(run_pipeline(stages, context)));
}

TEST(RunPipelineInverse, AnErrorStopsThePass) {
    // The inverse of c succeeds and that of b fails, so a is not asked although it ran forwards.
    // The hook after b still gets the error.
    Stages stages = {
        stage("a"),
        stage("b", StageControl::Continue, tl::unexpected(PipelineError::terminated_by_stage())),
        stage("c")};
    TestContext context;
    RecordingHooks hooks;
    auto forward = run_sync(run_pipeline_forward(stages, context, hooks));
    ASSERT_TRUE(forward);
    auto inverse = run_sync(run_pipeline_inverse(std::move(*forward), context, hooks));
    ASSERT_FALSE(inverse);
    EXPECT_TRUE(inverse.error().is_terminated_by_stage());
    EXPECT_EQ(context.log, (Log{"run a", "run b", "run c", "inverse c", "inverse b"}));
    EXPECT_EQ(hooks.calls.back(), "after_inverse b pipeline terminated by stage");
}

TEST(RunPipeline, ForwardThenInverseWithoutHooks) {
    struct Case {
        const char* what;
        Stages stages;
        Log log;
        bool ok;
    };
    // In the last case c runs forwards and its inverse succeeds; the error of b then becomes the
    // result of the whole run, and a is left out.
    const Case cases[] = {
        {"all continue",
         {stage("a"), stage("b")},
         {"run a", "run b", "inverse b", "inverse a"},
         true},
        {"stop runs the inverse of what ran",
         {stage("a"), stage("b", StageControl::Stop), stage("c")},
         {"run a", "run b", "inverse b", "inverse a"},
         true},
        {"a failure skips the inverse pass",
         {stage("a"), stage("b", tl::unexpected(PipelineError::failed("x"))), stage("c")},
         {"run a", "run b"},
         false},
        {"an inverse error stops the inverse pass",
         {stage("a"), stage("b", StageControl::Continue, pipeline_failed("y")), stage("c")},
         {"run a", "run b", "run c", "inverse c", "inverse b"},
         false},
    };
    for (const auto& c : cases) {
        TestContext context;
        auto result = run_sync(run_pipeline(c.stages, context));
        EXPECT_EQ(result.has_value(), c.ok) << c.what;
        EXPECT_EQ(context.log, c.log) << c.what;
    }
}

TEST(RunPipelineForward, ASkippingStageCountsAsHavingContinued) {
    struct Case {
        const char* what;
        Stages stages;
        std::vector<std::string_view> executed;
        Log log;
        Log hooks;
    };
    // The cases differ in the entry looked for: nothing logs "run x", so s is skipped, while "run
    // a" is there by the time s is asked. A skipped stage is reported to the hooks as "continue".
    const Case cases[] = {
        {"skipped: not run, the pass goes on and its inverse still runs",
         {stage("a"), skipping_unless("s", "run x"), stage("b")},
         {"a", "s", "b"},
         {"run a", "run b", "inverse b", "inverse s", "inverse a"},
         {"before a", "after a continue", "before s", "after s continue", "before b",
          "after b continue"}},
        {"asked after the stages before it ran: not skipped, it stops the pass",
         {stage("a"), skipping_unless("s", "run a"), stage("b")},
         {"a", "s"},
         {"run a", "run s", "inverse s", "inverse a"},
         {"before a", "after a continue", "before s", "after s stop"}},
    };
    for (const auto& c : cases) {
        TestContext context;
        RecordingHooks hooks;
        auto forward = run_sync(run_pipeline_forward(c.stages, context, hooks));
        ASSERT_TRUE(forward) << c.what;
        EXPECT_EQ(names(*forward), c.executed) << c.what;
        EXPECT_EQ(hooks.calls, c.hooks) << c.what;
        // The expected hook calls cover the forward pass alone, so the way back runs without the
        // recording hooks.
        NoStageHooks none;
        EXPECT_TRUE(run_sync(run_pipeline_inverse(std::move(*forward), context, none))) << c.what;
        EXPECT_EQ(context.log, c.log) << c.what;

        TestContext unhooked;
        EXPECT_TRUE(run_sync(run_pipeline(c.stages, unhooked))) << c.what;
        EXPECT_EQ(unhooked.log, c.log) << c.what;
    }
}

TEST(ForwardWhenAllSkip, GivesTheForwardResultWithoutRunningAnything) {
    // Nothing logs "run x" or "run y", so both stages skip however often they are asked.
    Stages all_skip = {skipping_unless("s", "run x"), skipping_unless("t", "run y")};
    TestContext context;
    auto skipped = forward_when_all_skip(all_skip, context);
    ASSERT_TRUE(skipped);
    NoStageHooks none;
    // The real pass over the same stages is the reference: the shortcut must list the same stages
    // as executed, skipped ones included.
    auto forward = run_sync(run_pipeline_forward(all_skip, context, none));
    ASSERT_TRUE(forward);
    EXPECT_EQ(names(*skipped), names(*forward));
    EXPECT_TRUE(context.log.empty());

    Stages one_runs = {skipping_unless("s", "run x"), stage("a")};
    // One stage that does not skip is enough to get no result, and that stage must not have been
    // run to find out.
    EXPECT_FALSE(forward_when_all_skip(one_runs, context));
    EXPECT_TRUE(context.log.empty());
}

TEST(RunPipelineInverse, AStageWithoutInverseIsNotAskedForOne) {
    // All four stages count as executed, but only b and a have an inverse. Had m or n been asked,
    // their failure would have ended the pass before a.
    Stages stages = {stage("a"), without_inverse("n"), stage("b"), without_inverse("m")};
    TestContext context;
    RecordingHooks hooks;
    auto forward = run_sync(run_pipeline_forward(stages, context, hooks));
    ASSERT_TRUE(forward);
    EXPECT_TRUE(has_inverse_pass(*forward));
    // Drops the calls of the forward pass, so that the list below holds the way back alone.
    hooks.calls.clear();
    EXPECT_TRUE(run_sync(run_pipeline_inverse(std::move(*forward), context, hooks)));
    EXPECT_EQ(context.log, (Log{"run a", "run n", "run b", "run m", "inverse b", "inverse a"}));
    // The hooks still see every executed stage on the way back.
    EXPECT_EQ(hooks.calls, (Log{"before_inverse m", "after_inverse m ok", "before_inverse b",
                                "after_inverse b ok", "before_inverse n", "after_inverse n ok",
                                "before_inverse a", "after_inverse a ok"}));

    TestContext unhooked;
    EXPECT_TRUE(run_sync(run_pipeline(stages, unhooked)));
    EXPECT_EQ(unhooked.log, context.log);

    // m stops the pass before c, so the inverse of c does not count: has_inverse_pass looks at
    // what was executed, not at the whole pipeline.
    Stages none_inverse = {without_inverse("n"), without_inverse("m", StageControl::Stop),
                           stage("c")};
    TestContext plain;
    auto only_forward = run_sync(run_pipeline_forward(none_inverse, plain, hooks));
    ASSERT_TRUE(only_forward);
    EXPECT_FALSE(has_inverse_pass(*only_forward));
    // Uses the same context again, hence each entry twice in the log.
    EXPECT_TRUE(run_sync(run_pipeline(none_inverse, plain)));
    EXPECT_EQ(plain.log, (Log{"run n", "run m", "run n", "run m"}));
}

// A stage that can answer at once is not run; one that would wait is, and the answers count
// alike: a stop ends the pass, a failure fails it.
TEST(RunPipelineForward, TakesTheAnswerGivenAtOnce) {
    // a and s answer from run_now and are logged as "now", while w falls back to run. The stop
    // from s counts as usual, so the last stage is not reached.
    Stages stages = {std::make_shared<AtOnceStage>("a", false, StageControl::Continue),
                     std::make_shared<AtOnceStage>("w", true, StageControl::Continue),
                     std::make_shared<AtOnceStage>("s", false, StageControl::Stop), stage("never")};
    TestContext context;
    NoStageHooks none;
    auto forward = run_sync(run_pipeline_forward(stages, context, none));
    ASSERT_TRUE(forward);
    EXPECT_EQ(names(*forward), (std::vector<std::string_view>{"a", "w", "s"}));
    EXPECT_EQ(context.log, (Log{"now a", "run w", "now s"}));

    Stages failing = {std::make_shared<AtOnceStage>("f", false, pipeline_failed("no")),
                      stage("never")};
    TestContext failed;
    auto result = run_sync(run_pipeline(failing, failed));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "pipeline error: no");
    EXPECT_EQ(failed.log, (Log{"now f"}));
}

TEST(Stage, DefaultInverseSucceedsAndDefaultApplicabilityIsTrue) {
    Stages stages = {std::make_shared<ForwardOnlyStage>()};
    TestContext context;
    EXPECT_TRUE(run_sync(run_pipeline(stages, context)));
    EXPECT_EQ(context.log, (Log{"run forward_only"}));
    // The default applies even without a configuration block, unlike NamedStage below.
    EXPECT_TRUE(stages[0]->is_applicable(nullptr));
}

TEST(SpanStageHooks, EmitsStartAndEndPerStageWithErrorsAndContext) {
    std::vector<StageSpanEvent<TestContext>> events;
    SpanStageHooks<TestContext> hooks(
        [&](StageSpanEvent<TestContext>&& event) { events.push_back(std::move(event)); });
    Stages stages = {stage("rewrite", StageControl::Continue, pipeline_failed("inv")),
                     stage("cache", pipeline_failed("miss"))};
    TestContext context;
    auto forward = run_sync(run_pipeline_forward(stages, context, hooks));
    ASSERT_FALSE(forward);
    // Two stages with a start and an end each; the failing one gets its end event too.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].phase, StageSpanPhase::Start);
    EXPECT_EQ(events[0].span_name, "tarvex.stage.rewrite");
    EXPECT_EQ(events[0].stage_name, "rewrite");
    // A start event has no context; an end event points at the one the stage worked on.
    EXPECT_EQ(events[0].context, nullptr);
    EXPECT_EQ(events[1].phase, StageSpanPhase::End);
    EXPECT_EQ(events[1].error, std::nullopt);
    EXPECT_EQ(events[1].context, &context);
    EXPECT_EQ(events[3].span_name, "tarvex.stage.cache");
    EXPECT_EQ(events[3].error, "pipeline error: miss");

    events.clear();
    // The failed forward pass returned no list, so one is built by hand from the first stage. It
    // does not own the stage, so stages must stay alive while it is used.
    ExecutedStages<TestContext> executed{std::span(stages).first(1)};
    EXPECT_FALSE(run_sync(run_pipeline_inverse(std::move(executed), context, hooks)));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].span_name, "tarvex.stage.rewrite.inverse");
    EXPECT_TRUE(events[0].inverse);
    EXPECT_EQ(events[1].error, "pipeline error: inv");
}

// Ordering a registry makes one stage per entry, in order, leaving out inapplicable ones while
// their constraints still hold.
class NamedStage final : public Stage<TestContext> {
  public:
    NamedStage(std::string name, bool applicable)
        : name_(std::move(name)), applicable_(applicable) {}
    std::string_view name() const override { return name_; }
    std::vector<StageConstraint> constraints() const override { return {}; }
    asio::awaitable<StageResult> run(TestContext&) override { co_return StageControl::Continue; }
    bool is_applicable(const ServerConfigurationBlock* block) const override {
        // A null block makes the stage inapplicable even when applicable_ is true, which gives the
        // empty list for nullptr below.
        return applicable_ && block != nullptr;
    }

  private:
    std::string name_;
    bool applicable_;
};

TEST(OrderStagesOfRegistry, FiltersInapplicableStagesAfterOrdering) {
    StageRegistry<TestContext> registry;
    int made = 0;
    // Both lambdas capture made by reference, so it must live as long as a registry can still call
    // the factories.
    auto factory = [&made](std::string name, bool applicable) {
        return [&made, name, applicable]() -> StagePtr<TestContext> {
            ++made;
            return std::make_shared<NamedStage>(name, applicable);
        };
    };
    // Registered in another order than the constraints demand, which is a, b, c, z. b is
    // inapplicable but still has to keep a before c, as those two have no constraint of their own
    // between them.
    registry.register_stage("c", {}, factory("c", true));
    registry.register_stage("b", {StageConstraint::before("c")}, factory("b", false));
    registry.register_stage("a", {StageConstraint::before("b")}, factory("a", true));
    registry.register_stage("z", {StageConstraint::after("c")}, factory("z", true));

    ServerConfigurationBlock applicability;
    auto stages = order_stages(registry, &applicability);
    ASSERT_TRUE(stages);
    std::vector<std::string_view> order;
    for (const auto& s : *stages) {
        order.push_back(s->name());
    }
    EXPECT_EQ(order, (std::vector<std::string_view>{"a", "c", "z"}));
    // Each factory ran once, that of b included: a stage must exist before it can be asked whether
    // it applies.
    EXPECT_EQ(made, 4);

    // Having no applicable stage is a success with an empty list, not an error.
    auto without_block = order_stages(registry, nullptr);
    ASSERT_TRUE(without_block);
    EXPECT_TRUE(without_block->empty());

    StageRegistry<TestContext> cyclic;
    // A stage placed after itself is the shortest cycle, and no order can satisfy it.
    cyclic.register_stage("a", {StageConstraint::after("a")}, factory("a", true));
    auto failed = order_stages(cyclic, &applicability);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), kStageCycleMessage);
}

}  // namespace
}  // namespace tarvex::core
