/*
 * Runs process_request against scripted stages and a scripted resolver, and checks the response,
 * the stages that ran and what the outcome carries. A test builds a Harness, adjusts the
 * resolver's match or the stage lists, and calls go, which builds a fresh request from them and
 * runs it to its end. Stages write their names to one shared log and the resolver records the
 * paths it is asked for, so a test can tell how far a request got. Configuration and stages have
 * to be in place before go is called, and one harness can serve several requests in a row.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "modules/http-server/handler/request_handler.hpp"
#include "modules/http-server/handler/tests/handler_fixture.hpp"

namespace tarvex::http_server {
namespace {

using testing::ScriptedStage;
using Stage = ScriptedStage<http::HttpContext>;

// A resolver with one configuration for every request, and an error configuration for the
// statuses it is given.
class FakeResolver final : public ConfigurationResolver {
  public:
    // Handed out as a copy for each request; empty means that no configuration matches.
    std::optional<ConfigurationMatch> match;
    std::map<std::uint16_t, core::LayeredConfiguration> error_configurations;
    std::shared_ptr<const core::ServerConfigurationBlock> global;
    // Mutable because resolve is const. An empty list after a request shows that it was answered
    // before any configuration was looked up.
    mutable std::vector<std::string> paths;

    std::optional<ConfigurationMatch> resolve(const std::optional<boost::asio::ip::address>&,
                                              std::string_view, std::string_view path,
                                              const http::HttpContext&) const override {
        paths.emplace_back(path);
        return match;
    }
    std::optional<core::LayeredConfiguration> resolve_error(
        const std::optional<boost::asio::ip::address>&, std::string_view, std::string_view,
        std::uint16_t status, const http::HttpContext&) const override {
        auto it = error_configurations.find(status);
        // A status without an entry gets no error configuration, so a test that adds none has no
        // rerun to expect.
        if (it == error_configurations.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    const core::ServerConfigurationBlock* global_layer() const override { return global.get(); }
};

// The stages write to this object's log, so a harness has to stay where it is, and alive, once
// stages were added.
struct Harness {
    std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
    std::vector<std::string> log;
    HttpStages stages;
    FileStages file_stages;
    ErrorStages error_stages;
    testing::Telemetry telemetry = testing::make_telemetry();

    Harness() {
        ConfigurationMatch match;
        match.configuration = testing::layers({testing::host_block("")});
        match.host = "example.com";
        resolver->match = std::move(match);
    }
    template <typename... Args>
    void add(std::string name, Args&&... args) {
        stages.push_back(
            std::make_shared<Stage>(std::move(name), log, std::forward<Args>(args)...));
    }
    // The target has to be one that Uri::parse accepts, since its result is dereferenced
    // unchecked. Targets like "*" or "/a/../../b" do parse; it is process_request that treats them
    // specially.
    RequestOutcome go(std::string_view target, std::string method = "GET") {
        ProcessRequestInputs in;
        in.context = std::make_unique<http::HttpContext>();
        http::HttpContext& context = *in.context;
        http::HttpRequest& request = context.request.emplace();
        request.method = std::move(method);
        request.uri = *http::Uri::parse(target);
        context.emitter = telemetry.emitter;
        in.port.resolver = resolver;
        // The lists are copied here, so a stage added after this call takes part only in later
        // requests.
        in.port.stages = std::make_shared<const HttpStages>(stages);
        in.port.file_stages = std::make_shared<const FileStages>(file_stages);
        in.port.error_stages = std::make_shared<const ErrorStages>(error_stages);
        // The trace id of 32 times 'a' is a fixed text that a test can look for in an error page.
        context.extensions.insert(
            http::RequestTrace{std::string(32, 'a'), std::string(16, 'b'), {}, {}, 1});
        return testing::run(process_request(std::move(in)));
    }
};

// Needs an outcome that holds a response. A body that is not held in a buffer reads as an empty
// string, the same as an empty one.
std::string body_of(const RequestOutcome& outcome) {
    const auto* buffer = outcome.response->body.buffer();
    return buffer ? *buffer : std::string();
}

TEST(ProcessRequest, EmptyAnswerIsTheBuiltin404) {
    Harness h;
    auto outcome = h.go("/nothing");
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->status, 404);
    EXPECT_NE(body_of(outcome).find(std::string(32, 'a')), std::string::npos);  // trace id shown
    EXPECT_FALSE(outcome.route.has_value());
}

TEST(ProcessRequest, NoConfigurationAnswers404WithoutARecord) {
    Harness h;
    h.resolver->match.reset();
    auto outcome = h.go("/x");
    EXPECT_EQ(outcome.response->status, 404);
    EXPECT_TRUE(h.telemetry.sink->log_messages().empty());
}

TEST(ProcessRequest, HeadCheckFailuresAnswer400AndLog) {
    Harness h;
    h.add("never");
    // Going up twice from one segment leaves the root: "/a" goes back to "/", and the second ".."
    // has nothing left to remove.
    auto outcome = h.go("/a/../../b");
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->status, 400);
    // The empty log and the empty path list together show that the path check comes before both
    // configuration lookup and stages.
    EXPECT_TRUE(h.log.empty());
    EXPECT_TRUE(h.resolver->paths.empty());
    auto logs = h.telemetry.sink->all<observability::LogEvent>();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]->message, "Invalid request URL pathname: path escapes above root");
    EXPECT_EQ(testing::attribute(logs[0]->attributes, "error.type"), "url_path_error");
    ASSERT_TRUE(logs[0]->trace_context.has_value());
}

// Two forms of one path are checked. For "/%7euser/a//b?q" the resolver gets the decoded
// "/~user/a/b" without the query, while the request's URI keeps the escape, in upper case as
// "%7E", and the query. Both have the doubled slash collapsed.
TEST(ProcessRequest, RoutesOnTheDecodedPath) {
    Harness h;
    std::string seen;
    h.add("look", [&](http::HttpContext& c) -> core::StageResult {
        seen = std::string(c.request->uri.path_and_query());
        return core::StageControl::Continue;
    });
    h.go("/%7euser/a//b?q");
    ASSERT_EQ(h.resolver->paths.size(), 1u);
    EXPECT_EQ(h.resolver->paths[0], "/~user/a/b");
    EXPECT_EQ(seen, "/%7Euser/a/b?q");
}

// Stages read the routing path from the canonical URI's path, whatever form the request's own
// URI takes (an HTTP/2 or HTTP/3 request's carries a scheme and an authority) and whatever query
// follows it.
TEST(ProcessRequest, CanonicalUriPathIsTheRoutingPath) {
    // In "/a%3Fb?c" the escaped question mark stays escaped, as a decoded one would read as the
    // start of a query. A URI with an authority but no path gives "/".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/a/b", "/a/b"},
        {"/a/b?x=1", "/a/b"},
        {"http://example.com/a/b", "/a/b"},
        {"https://example.com:8443/a/b?x=1#f", "/a/b"},
        {"http://example.com", "/"},
        {"http://example.com?x", "/"},
        {"https://example.com/%7euser/a//b?q", "/~user/a/b"},
        {"/a/./b/../c", "/a/c"},
        {"/a%3Fb?c", "/a%3Fb"},
    };
    for (const auto& [target, path] : cases) {
        Harness h;
        // Optional, so that a request without a canonical URI fails the comparison instead of
        // passing for an empty path.
        std::optional<std::string> seen;
        h.add("look", [&](http::HttpContext& c) -> core::StageResult {
            if (c.canonical_uri) {
                seen = std::string(c.canonical_uri->path());
            }
            return core::StageControl::Continue;
        });
        h.go(target);
        EXPECT_EQ(seen, std::optional<std::string>(path)) << target;
    }
}

TEST(ProcessRequest, OptionsAsteriskIsAnsweredWithoutPipeline) {
    Harness h;
    h.add("never");
    auto outcome = h.go("*", "OPTIONS");
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->status, 200);
    EXPECT_EQ(outcome.response->headers.find("Allow"), "GET, HEAD, POST, OPTIONS");
    EXPECT_EQ(outcome.response->headers.find("Content-Length"), "0");
    EXPECT_TRUE(h.log.empty());

    // The configured list replaces the default one as a whole: the answer names GET and PURGE, and
    // HEAD, POST and OPTIONS are gone.
    h.resolver->match->configuration = testing::layers(
        {testing::host_block("http {\n options_allowed_methods \"GET, PURGE\"\n}\n")});
    EXPECT_EQ(h.go("*", "OPTIONS").response->headers.find("Allow"), "GET, PURGE");
    // OPTIONS for a path goes through the pipeline.
    h.go("/index.html", "OPTIONS");
    // The log holds one run only, which shows that neither of the two asterisk requests reached
    // the stage. A stage without a behaviour lets the pipeline go on, and its inverse is logged
    // afterwards.
    EXPECT_EQ(h.log, (std::vector<std::string>{"never", "never.inverse"}));
}

// The one stage plays both parts. In the first run error_status is empty, recorded as 0, and it
// answers a builtin 403; in the rerun it finds 403 there and answers the page whose body has to
// win.
TEST(ProcessRequest, ErrorStatusRerunsUnderTheErrorConfiguration) {
    Harness h;
    std::vector<std::uint16_t> statuses;
    h.add("deny", [&](http::HttpContext& c) -> core::StageResult {
        statuses.push_back(c.error_status.value_or(0));
        if (!c.error_status) {
            c.response = http::HttpResponse::builtin_error(403);
            return core::StageControl::Stop;
        }
        http::HttpResponseMessage page;
        page.status = 403;
        page.body = http::HttpBody::from_buffer("custom");
        c.response = http::HttpResponse::custom(std::move(page));
        return core::StageControl::Stop;
    });
    auto base = h.resolver->match->configuration;
    // The added layer makes the error configuration's innermost layer differ from the one the
    // request ran under, and that difference is what brings the rerun about.
    h.resolver->error_configurations[403] = base.with_layer(testing::host_block("root /x\n"));
    auto outcome = h.go("/secret");
    EXPECT_EQ(statuses, (std::vector<std::uint16_t>{0, 403}));
    EXPECT_EQ(body_of(outcome), "custom");

    // The same innermost layer means no rerun.
    Harness same;
    same.add("deny", [](http::HttpContext& c) -> core::StageResult {
        c.response = http::HttpResponse::builtin_error(403);
        return core::StageControl::Stop;
    });
    same.resolver->error_configurations[403] = same.resolver->match->configuration;
    same.go("/secret");
    EXPECT_EQ(same.log, (std::vector<std::string>{"deny", "deny.inverse"}));
}

TEST(ProcessRequest, ConsumedRequestGetsItsHeadBackForTheErrorRun) {
    Harness h;
    h.resolver->match->has_status_error_handlers = true;
    std::vector<bool> had_request;
    h.add("proxy", [&](http::HttpContext& c) -> core::StageResult {
        had_request.push_back(c.request.has_value());
        // Leaves the context as a stage does that hands the request on. Unless the head is put
        // back before the error run, the second entry of had_request would be false.
        c.request.reset();
        c.response = http::HttpResponse::builtin_error(502);
        return core::StageControl::Stop;
    });
    h.resolver->error_configurations[502] =
        h.resolver->match->configuration.with_layer(testing::host_block("root /x\n"));
    h.go("/api");
    // The stage answers 502 in the error run too, so exactly two entries also show that an error
    // run is not followed by another one.
    EXPECT_EQ(had_request, (std::vector<bool>{true, true}));
}

TEST(ProcessRequest, AbortIsAHandlingError) {
    Harness h;
    h.add("abort", [](http::HttpContext& c) -> core::StageResult {
        c.response = http::HttpResponse::abort();
        return core::StageControl::Stop;
    });
    auto outcome = h.go("/x");
    // An abort leaves no response at all, not even a builtin error page; the outcome holds an
    // error in its place.
    ASSERT_FALSE(outcome.response);
    EXPECT_EQ(outcome.response.error().message(), "Aborted");
}

TEST(ProcessRequest, OutcomeCarriesRouteUserClientAndLogFields) {
    Harness h;
    h.resolver->match->route_segments = {"api", "users"};
    h.add("auth", [](http::HttpContext& c) -> core::StageResult {
        c.auth_user = "alice";
        http::request_log_fields_mut(c)["k"] = std::uint64_t{1};
        http::HttpResponseMessage ok;
        c.response = http::HttpResponse::custom(std::move(ok));
        return core::StageControl::Stop;
    });
    auto outcome = h.go("/api/users/7");
    // The route is joined from the segments of the match, not taken from the path, so the trailing
    // "/7" is not part of it.
    EXPECT_EQ(outcome.route, "/api/users");
    EXPECT_EQ(outcome.auth_user, "alice");
    ASSERT_TRUE(outcome.log_fields.has_value());
    EXPECT_EQ(outcome.log_fields->count("k"), 1u);
}

// An error a file stage answers with is answered by the error stages, which see the request's
// variables, the path info of the file among them.
TEST(ProcessRequest, ErrorStagesSeeThePathInfoOfTheFile) {
    // mkdtemp writes the name it chose over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/tarvex-process-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the request looks for it.
    std::ofstream(root / "script.php") << "<?php";
    Harness h;
    h.resolver->match->configuration =
        testing::layers({testing::host_block("root \"" + root.string() + "\"\n")});
    h.file_stages.push_back(std::make_shared<ScriptedStage<http::HttpFileContext>>(
        "teapot", h.log, [](http::HttpFileContext& c) -> core::StageResult {
            c.http.response = http::HttpResponse::builtin_error(418);
            return core::StageControl::Stop;
        }));
    std::optional<std::string> seen;
    h.error_stages.push_back(std::make_shared<ScriptedStage<http::HttpErrorContext>>(
        "page", h.log, [&](http::HttpErrorContext& c) -> core::StageResult {
            if (auto it = c.variables.find("request.path_info"); it != c.variables.end()) {
                seen = it->second;
            }
            // The error stage only looks and sets no answer, so the builtin 418 of the file stage
            // is what the client gets.
            return core::StageControl::Continue;
        }));
    auto outcome = h.go("/script.php/extra/more");
    std::filesystem::remove_all(root);
    EXPECT_EQ(outcome.response->status, 418);
    EXPECT_EQ(h.log, (std::vector<std::string>{"teapot", "teapot.inverse", "page"}));
    // "/script.php" names the file that exists under the root, and what follows it in the path
    // becomes the path info.
    EXPECT_EQ(seen, "/extra/more");
}

TEST(ProcessRequest, BuiltinPageNamesTheAdministrator) {
    Harness h;
    h.resolver->match->configuration =
        testing::layers({testing::host_block("admin_email ops@example.com\n")});
    h.add("fail",
          [](http::HttpContext&) -> core::StageResult { return core::pipeline_failed("boom"); });
    auto outcome = h.go("/x");
    EXPECT_EQ(outcome.response->status, 500);
    // A stage that fails is answered with the builtin 500 page, which takes the address from
    // admin_email.
    EXPECT_NE(body_of(outcome).find("administrator at ops@example.com to resolve"),
              std::string::npos);
}

}  // namespace
}  // namespace tarvex::http_server
