/*
 * Runs the error pipeline over scripted stages and checks which answer comes back, which stages
 * ran and what telemetry was emitted. Each test fills an ErrorRun with add, calls go to run the
 * pipeline to its end, then reads the log and the sink. An empty result means that no stage
 * answered.
 */
#include "modules/http-server/handler/error_pipeline.hpp"

#include <gtest/gtest.h>

#include "modules/http-server/handler/tests/handler_fixture.hpp"

namespace tarvex::http_server {
namespace {

using testing::ScriptedStage;
using ErrorStage = ScriptedStage<http::HttpErrorContext>;

// Copies the context's status into the response, so a test can see that the status given to go
// reached the stages. Continue lets later stages run after the answer is set.
core::StageResult answer(http::HttpErrorContext& context) {
    http::HttpResponseMessage response;
    response.status = context.status;
    context.response = std::move(response);
    return core::StageControl::Continue;
}

// The stages write into this object's log, so it must stay in place while they are in use.
struct ErrorRun {
    std::vector<std::string> log;
    testing::Telemetry telemetry;
    ErrorStages stages;

    explicit ErrorRun(bool traces = true) : telemetry(testing::make_telemetry(traces)) {}
    template <typename... Args>
    void add(std::string name, Args&&... args) {
        stages.push_back(
            std::make_shared<ErrorStage>(std::move(name), log, std::forward<Args>(args)...));
    }
    std::optional<http::HttpResponseMessage> go(std::uint16_t status = 503) {
        ErrorPipelineInputs inputs;
        inputs.status = status;
        inputs.emitter = telemetry.emitter.get();
        // The pipeline gets its own copy of the list, so a stage added later takes part only in
        // the next go.
        inputs.error_stages = std::make_shared<const ErrorStages>(stages);
        inputs.request_span_key = "request:9";
        return testing::run(run_error_pipeline(std::move(inputs)));
    }
};

TEST(ErrorPipeline, NoAnswerWithoutStagesOrWhenAllContinue) {
    ErrorRun none;
    EXPECT_FALSE(none.go());
    ErrorRun quiet;
    quiet.add("a");
    quiet.add("b");
    EXPECT_FALSE(quiet.go());
    EXPECT_EQ(quiet.log, (std::vector<std::string>{"a", "b"}));
}

TEST(ErrorPipeline, KeepsAnEarlierAnswerWhenALaterStageFails) {
    ErrorRun run;
    run.add("page", answer);
    run.add("broken", [](http::HttpErrorContext&) -> core::StageResult {
        return tl::unexpected(core::PipelineError::terminated_by_stage());
    });
    // Must stay out of the log: the failure before it ends the run.
    run.add("never");
    auto response = run.go(503);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 503);
    EXPECT_EQ(run.log, (std::vector<std::string>{"page", "broken"}));
    EXPECT_EQ(
        run.telemetry.sink->log_messages(),
        std::vector<std::string>{"Error pipeline execution error: pipeline terminated by stage"});
    // No stage spans and no inverse steps: only the pipeline's own span.
    EXPECT_EQ(run.telemetry.sink->span_names(true),
              std::vector<std::string>{"tarvex.pipeline.execute_error"});
}

TEST(ErrorPipeline, SpanKeysHaveTheirOwnSequence) {
    ErrorRun first;
    first.go();
    ErrorRun second;
    second.go();
    auto a = first.telemetry.sink->all<observability::SpanStartEvent>();
    auto b = second.telemetry.sink->all<observability::SpanStartEvent>();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // The prefix is 15 characters long, so "error-pipeline:41" gives 41.
    const auto number = [](std::string_view key) {
        EXPECT_EQ(key.rfind("error-pipeline:", 0), 0u);
        return std::stoull(std::string(key.substr(15)));
    };
    // Consecutive numbers across two separate emitters show that the sequence is shared; another
    // error pipeline run in between would break this.
    EXPECT_EQ(number(b[0]->key), number(a[0]->key) + 1);
    EXPECT_TRUE(std::holds_alternative<observability::LocalParent>(a[0]->parent));

    ErrorRun untraced(false);
    untraced.go();
    EXPECT_TRUE(untraced.telemetry.sink->events.empty());
}

}  // namespace
}  // namespace tarvex::http_server
