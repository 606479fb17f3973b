/*
 * Runs the response stage and the early hints stage on small configuration texts and compares the
 * stage result, the response left in the context and the events caught by the recording sink. A
 * StageFixture takes one configuration text or a list of layers, where a later text is the more
 * specific, inner layer. Tests then set the address, headers or hints handle by hand before
 * calling run, because the stage reads them from the context. The last test uses no stage and
 * drives an EarlyHintsHandle on its own io_context.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "modules/http-response/early_hints_stage.hpp"
#include "modules/http-response/http_response_stage.hpp"
#include "modules/http-response/response_config.hpp"
#include "tests/support/stage_fixture.hpp"
#include "types/http/early_hints.hpp"

namespace tarvex::http_response {
namespace {

using testing::StageFixture;
namespace obs = observability;

// Both at and std::get throw when the field is missing or is no string, so a stage that forgot to
// record its action fails the test instead of comparing equal to some default.
std::string action(http::HttpContext& context) {
    return std::get<std::string>(
        http::request_log_fields_mut(context).at("tarvex.response.action"));
}

TEST(HttpResponseStage, AbortWinsOverEverythingAndCountsAlone) {
    // The outer layer aborts and the inner one says "abort false", yet the connection is aborted:
    // an inner false does not cancel an outer abort. The address set below also lies in the
    // blocked range and the status rule has no condition, so the other two directives would have
    // answered too.
    StageFixture f(std::vector<std::string>{
        "abort\nblock \"127.0.0.0/8\"\nstatus 200 {\n body \"x\"\n}", "abort false"});
    f.context.remote_address = http::SocketAddress{*http::parse_ip_address("127.0.0.1"), 1};
    HttpResponseStage stage;
    EXPECT_EQ(f.run(stage), core::StageResult(core::StageControl::Stop));
    EXPECT_TRUE(f.context.response->is_abort());
    // The comparison is with the whole list, so a block or status metric recorded besides the
    // abort would fail it.
    EXPECT_EQ(f.sink->metric_names(), std::vector<std::string_view>{"tarvex.response.aborted"});
    EXPECT_EQ(action(f.context), "abort");
}

TEST(HttpResponseStage, RefusedAddressesAnd403) {
    StageFixture f("allow \"10.0.0.0/8\"\nblock \"10.1.0.0/16\"");
    HttpResponseStage stage;
    // With no remote address neither list can be applied, and the request passes even though an
    // allow list exists.
    EXPECT_EQ(f.run(stage), core::StageResult(core::StageControl::Continue));  // no address
    f.context.remote_address = http::SocketAddress{*http::parse_ip_address("::ffff:10.1.2.3"), 1};
    EXPECT_EQ(f.run(stage), core::StageResult(core::StageControl::Stop));
    ASSERT_NE(f.context.response->as_builtin_error(), nullptr);
    EXPECT_EQ(f.context.response->as_builtin_error()->status, 403);
    // The sink has seen both runs by now, so the single entry also shows that the run without an
    // address counted nothing.
    EXPECT_EQ(f.sink->metric_names(), std::vector<std::string_view>{"tarvex.response.ip_blocked"});
    auto& attributes = *f.context.extensions.get<http::RequestAttributes>();
    EXPECT_EQ(std::get<std::int64_t>(attributes.at("http.response.status_code")), 403);
    EXPECT_EQ(action(f.context), "block");
}

TEST(HttpResponseStage, RuleIdentifiersAndOrderAcrossLayers) {
    // Inner rules first: positions 1 and 2 are the inner layer's.
    StageFixture f(std::vector<std::string>{"status 404 {\n url \"/x\"\n}",
                                            "status 410 {\n url \"/a\"\n name \"\"\n}\n"
                                            "status 404 {\n url \"/x\"\n}"},
                   "/x?q=1");
    const auto config = read_response_config(f.context.configuration);
    ASSERT_EQ(config->rules.size(), 3u);
    // The number is the position over all layers, counted from one. The merged order is inner 410,
    // inner 404, outer 404, and a rule without a usable name is called by its status and position.
    EXPECT_EQ(rule_identifier(config->rules[0]), "status-410-rule-1");  // an empty name is none
    HttpResponseStage stage;
    EXPECT_EQ(f.run(stage), core::StageResult(core::StageControl::Stop));
    // The path "/x" passes over the 410 rule, which wants "/a", and the query "q=1" does not keep
    // the url "/x" from matching.
    EXPECT_EQ(f.context.response->as_builtin_error()->status, 404);
    const auto metrics = f.sink->of<obs::MetricEvent>();
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0]->name, "tarvex.response.status_rule_matched");
    ASSERT_EQ(metrics[0]->attributes.size(), 2u);
    EXPECT_EQ(metrics[0]->attributes[0].name, "http.response.status_code");
    EXPECT_EQ(std::get<std::int64_t>(metrics[0]->attributes[0].value), 404);
    // Both 404 rules fit the request, and only the position tells them apart: rule 2 is the inner
    // one, while the outer one would have reported "status-404-rule-3".
    EXPECT_EQ(std::get<std::string>(metrics[0]->attributes[1].value), "status-404-rule-2");
    EXPECT_EQ(action(f.context), "status");
}

TEST(HttpResponseStage, FailuresOfTheAnswer) {
    ::setenv("TARVEX_TEST_LOCATION", "b\x01", 1);
    // The byte 0x01 is a control character that no header value may hold. It arrives through the
    // environment, so the configured text looks harmless and the fault shows only once the
    // location is filled in; the variable has to be set before that.
    StageFixture bad_location(
        std::string("status 302 {\n location \"/a{{env.TARVEX_TEST_LOCATION}}\"\n}"));
    HttpResponseStage stage;
    EXPECT_EQ(bad_location.run(stage),
              core::StageResult(core::pipeline_failed("failed to parse header value")));
    // The validator keeps codes within 100 to 599; what reaches the stage anyway fails it.
    StageFixture low("status 42");
    EXPECT_EQ(low.run(stage), core::StageResult(core::pipeline_failed("invalid status code")));
}

TEST(HttpResponseStage, RequestTextInALocationTemplateIsLiteral) {
    // What the request fills in is text, not template: a "$0" in a header is sent as "$0",
    // not as a copy of the path (a header full of them would copy it thousands of times).
    StageFixture f(std::string("status 302 {\n regex \"^/h/(.*)$\"\n"
                               " location \"/to/{{request.header.x-to}}/$1$$\"\n}"),
                   "/h/abc");
    f.context.request->headers.append("x-to", "$0${1}$$");
    HttpResponseStage stage;
    EXPECT_EQ(f.run(stage), core::StageResult(core::StageControl::Stop));
    const http::HttpResponseMessage* answer = f.context.response->as_custom();
    ASSERT_NE(answer, nullptr);
    // The regex captures "abc" from "/h/abc", so the template's own "$1" becomes "abc" and its
    // "$$" becomes a single "$". The same signs coming from the x-to header stay exactly as sent.
    EXPECT_EQ(answer->headers.find("location").value_or(""), std::string_view("/to/$0${1}$$/abc$"));
}

TEST(HttpResponseStage, ALocalLocationStaysLocalWhateverTheRequestFillsIn) {
    // Browsers drop tabs from a URL: "/<tab>/host" would leave for another host as "//host".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/evil.example", "/evil.example"},
        {"/\t/evil.example", "/evil.example"},
        {"\\\t\\evil.example", "/evil.example"},
        {"/\t\t/\tevil", "/evil"},
        {"\tpage", "/\tpage"},
        {"a\t/b", "/a\t/b"},
    };
    HttpResponseStage stage;
    // The template supplies the first "/", so "/evil.example" would become "//evil.example", a URL
    // on another host. Slashes, backslashes and the tabs among them at the start are folded into
    // one "/": "/\t\t/\tevil" ends as "/evil". A tab with no second slash behind it, as in
    // "\tpage", or one further along, as in "a\t/b", cannot form such a start and is kept.
    for (const auto& [sent, expected] : cases) {
        StageFixture f(std::string("status 302 {\n location \"/{{request.header.x-next}}\"\n}"));
        f.context.request->headers.append("x-next", std::string(sent));
        EXPECT_EQ(f.run(stage), core::StageResult(core::StageControl::Stop));
        const http::HttpResponseMessage* answer = f.context.response->as_custom();
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->headers.find("location").value_or(""), expected) << sent;
    }
}

// ---- early hints --------------------------------------------------------------------------

std::vector<std::string> warnings(const testing::RecordingSink& sink) {
    // Level, target and summary are checked here for each log event, so callers compare messages
    // only. The checks must be EXPECT, since the ASSERT macros work only in functions returning
    // void.
    std::vector<std::string> out;
    for (const auto* log : sink.of<obs::LogEvent>()) {
        EXPECT_EQ(log->level, obs::log_level::Warn);
        EXPECT_EQ(log->target, "tarvex-http-response");
        EXPECT_EQ(log->summary.view(), "Failed to send 103 Early Hints");
        out.push_back(log->message);
    }
    return out;
}

// The "false" argument does not switch the entry off: the tests below expect both links of its
// block to be sent.
constexpr std::string_view links =
    "early_hints false {\n link \"</a.css>; rel=preload\" \"</b.js>; rel=preload\"\n}";

TEST(EarlyHintsStage, SendsTheLinksThroughTheHandle) {
    // The layers add up instead of replacing each other, and the inner layer's link goes out
    // before the outer ones although its text comes second here.
    StageFixture f(
        std::vector<std::string>{std::string(links), "early_hints {\n link \"</inner.css>\"\n}"});
    std::vector<std::string> sent;
    f.context.request->early_hints =
        std::make_shared<http::EarlyHintsHandle>([&](http::HeaderMap headers) -> Result<void> {
            // Two links given on one directive line arrive as two separate "link" fields, not as
            // one joined value.
            for (const auto& field : headers) {
                EXPECT_EQ(field.name, "link");
                sent.emplace_back(field.value);
            }
            return {};
        });
    EarlyHintsStage stage;
    EXPECT_FALSE(stage.skips(f.context));
    EXPECT_EQ(f.run(stage), core::StageResult(core::StageControl::Continue));
    EXPECT_EQ(sent, (std::vector<std::string>{"</inner.css>", "</a.css>; rel=preload",
                                              "</b.js>; rel=preload"}));
    EXPECT_TRUE(f.sink->events.empty());
}

TEST(EarlyHintsStage, EveryFailureIsOneWarningAndTheRequestGoesOn) {
    struct Case {
        std::function<void(http::HttpRequest&)> setup;
        std::string message;
    } cases[] = {
        {[](http::HttpRequest&) {}, "Failed to send 103 Early Hints: early hints not supported"},
        {[](http::HttpRequest& r) {
             r.early_hints = std::make_shared<http::EarlyHintsHandle>(
                 [](http::HeaderMap) -> Result<void> { return {}; });
             // The handler itself would report success, so the expected error can come only from
             // the handle having been closed before the stage runs.
             r.early_hints->close();
         },
         "Failed to send 103 Early Hints: early hints receiver closed"},
        {[](http::HttpRequest& r) {
             r.early_hints =
                 std::make_shared<http::EarlyHintsHandle>([](http::HeaderMap) -> Result<void> {
                     return make_error("the stream is closed");
                 });
         },
         "Failed to send 103 Early Hints: the stream is closed"},
    };
    for (const Case& c : cases) {
        // A new fixture for each case gives each an empty sink, which is what lets the next checks
        // demand exactly one warning.
        StageFixture f{std::string(links)};
        c.setup(*f.context.request);
        EarlyHintsStage stage;
        EXPECT_EQ(f.run(stage), core::StageResult(core::StageControl::Continue));
        EXPECT_EQ(warnings(*f.sink), std::vector<std::string>{c.message});
        const auto* log = f.sink->of<obs::LogEvent>().at(0);
        ASSERT_EQ(log->attributes.size(), 1u);
        EXPECT_EQ(log->attributes[0].name, "error.message");
    }
}

TEST(EarlyHintsStage, UnusableLinksAreSkippedSilently) {
    // A line feed cannot be a header value; with no other link nothing is sent or logged.
    StageFixture f("early_hints {\n link \"</a>\\n\"\n}\nearly_hints");
    int calls = 0;
    f.context.request->early_hints =
        std::make_shared<http::EarlyHintsHandle>([&](http::HeaderMap) -> Result<void> {
            ++calls;
            return {};
        });
    EarlyHintsStage stage;
    EXPECT_EQ(f.run(stage), core::StageResult(core::StageControl::Continue));
    // The handler is not even called with an empty header map.
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(f.sink->events.empty());
    // A bare directive names no link at all, so skips already answers true and the stage need not
    // run.
    StageFixture none("early_hints");
    EXPECT_TRUE(stage.skips(none.context));
}

TEST(EarlyHintsHandle, HintsDroppedUnansweredAndAfterClosing) {
    boost::asio::io_context io(1);
    http::EarlyHintsHandle* raw = nullptr;
    // The shared pointer stays in scope for the whole test, so the raw pointer used by the send
    // lambda remains valid, also after close.
    auto handle = std::make_shared<http::EarlyHintsHandle>(
        [&](http::HeaderMap) -> Result<void> { return {}; });
    raw = handle.get();
    auto send = [&] {
        auto f = boost::asio::co_spawn(io, raw->send(http::HeaderMap{}), boost::asio::use_future);
        // Once run has used up its work the io_context counts as stopped, and a further run would
        // return at once. Without restart the second send would never execute and f.get() would
        // block forever.
        io.restart();
        io.run();
        return f.get();
    };
    EXPECT_TRUE(send().has_value());
    handle->close();
    EXPECT_TRUE(handle->closed());
    auto closed = send();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "early hints receiver closed");
}

}  // namespace
}  // namespace tarvex::http_response
