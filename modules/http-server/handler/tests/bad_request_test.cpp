/*
 * Checks the answer and the telemetry that reject_request_early gives for a request turned away
 * early. A RejectionContext carries the emitter, the addresses and optional error stages into the
 * call, and testing::run hands back the finished response. What was emitted on the way is then
 * read from the recording sink behind the emitter, so the sink is only inspected after the run.
 * The cases cover both rejection kinds, a sampler that drops spans, and an error stage that
 * supplies its own response.
 */
#include "modules/http-server/handler/bad_request.hpp"

#include <gtest/gtest.h>

#include "core/server_counters.hpp"
#include "modules/http-server/handler/tests/handler_fixture.hpp"

namespace tarvex::http_server {
namespace {

namespace obs = observability;

RejectionContext connection_with(const testing::Telemetry& telemetry) {
    RejectionContext connection;
    connection.emitter = *telemetry.emitter;
    connection.local_address = http::SocketAddress{boost::asio::ip::make_address("127.0.0.1"), 80};
    connection.remote_address =
        http::SocketAddress{boost::asio::ip::make_address("192.0.2.7"), 40000};
    return connection;
}

TEST(EarlyRejection, AnswersAndRecordsBothKinds) {
    struct Case {
        RejectionKind kind;
        std::uint16_t status;
        std::string message;
        std::string error_type;
        std::string description;
    };
    const Case cases[] = {
        {RejectionKind::Malformed, 400, "400 request error: bad request", "bad_request",
         "The request was invalid."},
        {RejectionKind::TimedOut, 408, "408 request error: request timed out", "timeout",
         "The request took too long and timed out."},
    };
    for (const Case& c : cases) {
        auto telemetry = testing::make_telemetry();
        // The counter outlives a single pass: the 400 case has already raised it when the 408 case
        // starts. Only the difference of one is therefore compared, not an absolute value.
        const auto served = core::server_counters().requests_served.load();
        auto response = testing::run(reject_request_early(connection_with(telemetry), c.kind));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers.find("Server"), "Tarvex");
        EXPECT_NE(response.body.buffer()->find(c.description), std::string::npos);
        EXPECT_EQ(core::server_counters().requests_served.load(), served + 1);

        const auto& sink = *telemetry.sink;
        EXPECT_EQ(sink.log_messages(), std::vector<std::string>{c.message});
        auto logs = sink.all<obs::LogEvent>();
        EXPECT_EQ(testing::attribute(logs[0]->attributes, "error.type"), c.error_type);
        EXPECT_EQ(testing::attribute(logs[0]->attributes, "client.address"), "192.0.2.7");
        auto metrics = sink.all<obs::MetricEvent>();
        ASSERT_EQ(metrics.size(), 1u);
        EXPECT_EQ(metrics[0]->name, "tarvex.http.server.pre_handler_request_count");
        // The same attribute key holds different texts: the log event names the kind, such as
        // "bad_request", while the metric carries the status as digits, "400".
        EXPECT_EQ(testing::attribute(metrics[0]->attributes, "error.type"),
                  std::to_string(c.status));
        auto ends = sink.all<obs::SpanEndEvent>();
        ASSERT_FALSE(ends.empty());
        // Other spans may have ended too, but the request span must be the last one to end.
        EXPECT_EQ(ends.back()->name.view(), "tarvex.request");
        EXPECT_EQ(ends.back()->status, "HTTP error " + std::to_string(c.status));
    }
}

TEST(EarlyRejection, DroppedSpanLeavesRecordAndMetric) {
    auto sink = std::make_shared<testing::RecordingSink>();
    obs::TraceSampler never;
    // Sampling must affect spans alone: neither a start nor an end event may reach the sink, while
    // the log event and the metric still arrive once each.
    never.mode = obs::TraceSamplingMode::AlwaysOff;
    RejectionContext connection;
    connection.emitter =
        obs::ObservabilityEmitter({std::shared_ptr<obs::ObservabilitySink>(sink)}, never);
    auto response = testing::run(reject_request_early(connection, RejectionKind::Malformed));
    EXPECT_EQ(response.status, 400);
    EXPECT_TRUE(sink->all<obs::SpanStartEvent>().empty());
    EXPECT_TRUE(sink->all<obs::SpanEndEvent>().empty());
    EXPECT_EQ(sink->all<obs::LogEvent>().size(), 1u);
    EXPECT_EQ(sink->all<obs::MetricEvent>().size(), 1u);
}

TEST(EarlyRejection, ErrorStagesMayAnswerButServerIsOurs) {
    auto telemetry = testing::make_telemetry(false);
    std::vector<std::string> log;
    auto connection = connection_with(telemetry);
    auto stages = std::make_shared<ErrorStages>();
    stages->push_back(std::make_shared<testing::ScriptedStage<http::HttpErrorContext>>(
        "json", log, [](http::HttpErrorContext& c) -> core::StageResult {
            EXPECT_TRUE(c.configuration.layers().empty());
            http::HttpResponseMessage json;
            json.status = c.status;
            // The stage sets a rival Server value on purpose. One remaining header with "Tarvex"
            // shows that the value is replaced, not appended beside the stage's own.
            json.headers.append("Server", "someone-else");
            c.response = std::move(json);
            return core::StageControl::Stop;
        }));
    connection.error_stages = stages;
    auto response = testing::run(reject_request_early(connection, RejectionKind::Malformed));
    EXPECT_EQ(response.headers.count("Server"), 1u);
    EXPECT_EQ(response.headers.find("Server"), "Tarvex");
    EXPECT_EQ(log, std::vector<std::string>{"json"});
}

}  // namespace
}  // namespace tarvex::http_server
