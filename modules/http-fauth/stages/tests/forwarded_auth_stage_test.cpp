/*
 * Runs ForwardedAuthStage against configuration text, from parsing through to the stage result,
 * the response and the log events. StageRun does the whole run in its constructor, and the tests
 * then read its members. The cases are configuration errors, backends that cannot be reached, a
 * URL that fails the build, and requests to which no auth_to applies.
 */
#include "modules/http-fauth/stages/forwarded_auth_stage.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvexconf/parser.hpp"
#include "tarvexconf/translation.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_fauth {
namespace {

namespace obs = observability;

// Wraps the directives in a localhost host block, runs them through the real parser and
// translator, and returns the block of the first host under "http".
std::shared_ptr<const core::ServerConfigurationBlock> block(std::string_view body) {
    auto doc = tarvexconf::parse_document("localhost {\n" + std::string(body) + "\n}\n");
    EXPECT_TRUE(doc);
    std::vector<tarvexconf::LoadedStatement> statements;
    for (auto& statement : doc->statements) {
        statements.push_back({"test.conf", std::move(statement)});
    }
    auto config = tarvexconf::translate_configuration(statements);
    EXPECT_TRUE(config);
    return std::make_shared<const core::ServerConfigurationBlock>(
        config->ports.at("http")[0].hosts[0].second);
}

// Keeps copies of log events and drops other kinds; it declares interest in logs but not in
// traces.
class Sink final : public obs::ObservabilitySink {
  public:
    void emit(obs::ObservabilityEvent event) override {
        if (const auto* log = event.get<obs::LogEvent>())
            logs.push_back(*log);
    }
    void emit_shared(obs::SharedObservabilityEvent event) override { emit(*event); }
    bool wants_traces() const override { return false; }
    bool wants_logs() const override { return true; }
    std::vector<obs::LogEvent> logs;
};

struct StageRun {
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    http::HttpContext context;
    core::StageResult result;

    // The emitter and configuration have to be in place before the stage runs, as it logs through
    // the one and reads auth_to from the other. The configuration is a single layer.
    explicit StageRun(std::string_view config) {
        context.emitter = std::make_shared<const obs::ObservabilityEmitter>(
            std::vector<std::shared_ptr<obs::ObservabilitySink>>{sink}, std::nullopt);
        context.configuration =
            core::LayeredConfiguration(std::make_shared<const core::ConfigurationLayers>(
                core::ConfigurationLayers{block(config)}));
        context.request.emplace();
        ForwardedAuthStage stage(forwarded_auth_state());
        // As skips() is consulted first, a skipped request yields Continue without run() being
        // entered.
        if (stage.skips(context)) {
            result = core::StageControl::Continue;
            return;
        }
        boost::asio::io_context io(1);
        auto future = boost::asio::co_spawn(io, stage.run(context), boost::asio::use_future);
        // Returns once the coroutine has no work left, so the future is ready when get() is
        // called.
        io.run();
        result = future.get();
    }
    // Gives 0 both when there is no response and when the response is not a built-in error.
    std::uint16_t status() const {
        return context.response && context.response->as_builtin_error()
                   ? context.response->as_builtin_error()->status
                   : 0;
    }
};

TEST(ForwardedAuthStageTest, ConfigurationFaultsAnswer500AndAreLoggedOnce) {
    // `true` enables the directive but names no backend, and the block has no url either, so
    // reading the settings fails before anything is sent.
    StageRun run("auth_to true {\n copy x-user\n}");
    EXPECT_EQ(run.result, core::StageResult(core::StageControl::Stop));
    EXPECT_EQ(run.status(), 500);
    ASSERT_EQ(run.sink->logs.size(), 1u);
    const obs::LogEvent& log = run.sink->logs[0];
    EXPECT_EQ(log.message, "fauth: configuration error: auth_to directive requires a backend URL");
    EXPECT_EQ(log.summary.view(), "Forwarded auth configuration error");
    EXPECT_EQ(log.target, "tarvex-http-fauth");
    EXPECT_EQ(log.level, obs::log_level::Error);
    EXPECT_EQ(std::get<std::string>(log.attributes.at(0).value),
              "auth_to directive requires a backend URL");
}

TEST(ForwardedAuthStageTest, UnreachableBackendsAnswer500) {
    // Both URLs pass the build and fail at the connection step: the first relies on nothing
    // listening on port 1, the second has a scheme that is not HTTP.
    for (const char* url : {"http://127.0.0.1:1/check", "ftp://auth/check"}) {
        StageRun run(fmt::format("auth_to \"{}\"", url));
        EXPECT_EQ(run.status(), 500) << url;
        ASSERT_EQ(run.sink->logs.size(), 1u) << url;
        EXPECT_TRUE(run.sink->logs[0].message.starts_with("fauth: failed to get connection: "))
            << run.sink->logs[0].message;
        EXPECT_EQ(run.sink->logs[0].summary.view(), "Forwarded auth failed to get connection");
    }
}

TEST(ForwardedAuthStageTest, UrlsThatAreNoUriFailTheBuild) {
    // The empty host passes the settings, which take any string as a URL, and is rejected only
    // when the sub-request is built.
    StageRun run("auth_to \"https:///check\"");
    EXPECT_EQ(run.status(), 500);
    ASSERT_EQ(run.sink->logs.size(), 1u);
    EXPECT_EQ(run.sink->logs[0].message,
              "fauth: failed to build auth request: Failed to get headers for auth request");
}

TEST(ForwardedAuthStageTest, RequestsWithoutAuthToPassUntouched) {
    // The auth_to sits in a nested location block, while the context holds only the host block, so
    // it does not apply.
    StageRun run("root /srv\nlocation /x {\n auth_to \"http://127.0.0.1:1/\"\n}");
    EXPECT_EQ(run.result, core::StageResult(core::StageControl::Continue));
    EXPECT_FALSE(run.context.response);
    EXPECT_TRUE(run.sink->logs.empty());
    StageRun off("auth_to false");
    EXPECT_EQ(off.result, core::StageResult(core::StageControl::Continue));
}

}  // namespace
}  // namespace tarvex::http_fauth
