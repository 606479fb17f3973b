/*
 * Checks how an error status becomes a configured HTML page: matching codes, building the page
 * path, searching the configuration layers and filling in the answer. The first tests call the
 * matching and path functions directly. The later ones write page files below the fixture's
 * temporary root, build an error context with layered `error_page` entries and run the stage on
 * it. The stage either stops the pipeline with a response in the context or lets it continue, and
 * `answer` turns these two outcomes into an optional.
 */
#include "modules/http-static/stages/error_page_stage.hpp"

#include "modules/http-static/stages/tests/stage_fixture.hpp"

namespace tarvex::http_static {
namespace {

using testing::b;
using testing::BlockBuilder;
using testing::header_lines;
using testing::n;
using testing::s;

class ErrorPageStageTest : public testing::StageTest {
  protected:
    // The blocks go outermost first, so the last one is the innermost layer. Response, extra
    // headers and trace ids are left for the test to fill in before it runs the stage.
    http::HttpErrorContext error_context(std::uint16_t status, std::vector<BlockBuilder> config) {
        http::HttpErrorContext context;
        context.status = status;
        context.configuration = testing::layers(std::move(config));
        return context;
    }
    // The page the stage answers with, or none when it lets the pipeline go on.
    std::optional<http::HttpResponseMessage> answer(http::HttpErrorContext& context) {
        // Control and response have to agree: Continue goes with an empty `context.response`, any
        // other control with a filled one. A test that puts a response in beforehand therefore has
        // to run the stage itself.
        auto result = testing::run(stage.run(context));
        EXPECT_TRUE(result);
        if (*result == core::StageControl::Continue) {
            EXPECT_FALSE(context.response);
            return std::nullopt;
        }
        EXPECT_TRUE(context.response);
        // The response is moved out, so tests look at the returned message and no longer at
        // `context.response`.
        return std::move(*context.response);
    }
    std::string page(const std::string& name) { return (root / name).string(); }

    ErrorPageStage stage;
};

TEST_F(ErrorPageStageTest, CodeArguments) {
    struct Case {
        core::ServerConfigurationValue code;
        bool matches;
    };
    // Strings are read as decimal numbers: a leading plus or zero is accepted, so "+404" and
    // "0404" equal 404, while a minus, an inner space or a trailing letter spoils the match. 70000
    // does not fit the 16-bit status. The type counts too: the float 404.0 and an interpolated
    // value made of the literal "404" do not match.
    const Case cases[] = {
        {n(404), true},
        {s("404"), true},
        {s("+404"), true},
        {s("0404"), true},
        {s("-404"), false},
        {s("4 04"), false},
        {s("40a"), false},
        {s(""), false},
        {s("+"), false},
        {s("70000"), false},
        {n(405), false},
        {b(true), false},
        {core::ServerConfigurationValue::floating(404.0), false},
        {core::ServerConfigurationValue::interpolated({core::InterpolationPart::literal("404")}),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_page_code_matches(c.code, 404), c.matches);
    }
}

TEST_F(ErrorPageStageTest, PagePathInterpolation) {
    using core::InterpolationPart;
    http::RequestVariables variables{{"site", "blog"}, {"empty", ""}};
    // The environment belongs to the whole process, so both variables are put into a known state
    // before the path is built.
    setenv("TARVEX_TEST_PAGES", "/pages", 1);
    unsetenv("TARVEX_TEST_UNSET");
    // The pieces join in order: "/pages", "/", "blog", nothing for `empty`, "/", then "missing"
    // and the last placeholder. An unknown request variable leaves its bare name, while an unset
    // environment variable leaves its placeholder with the braces.
    auto value = core::ServerConfigurationValue::interpolated(
        {InterpolationPart::variable("env.TARVEX_TEST_PAGES"), InterpolationPart::literal("/"),
         InterpolationPart::variable("site"), InterpolationPart::variable("empty"),
         InterpolationPart::literal("/"), InterpolationPart::variable("missing"),
         InterpolationPart::variable("env.TARVEX_TEST_UNSET")});
    EXPECT_EQ(error_page_path(value, variables), "/pages/blog/missing{{env.TARVEX_TEST_UNSET}}");
    EXPECT_EQ(error_page_path(s("/x.html"), variables), "/x.html");
    // A number is no path, so there is no result rather than the text "1".
    EXPECT_EQ(error_page_path(n(1), variables), std::nullopt);
}

TEST_F(ErrorPageStageTest, PagePathValuesNeverClimbOutOfTheConfiguredFolder) {
    using core::InterpolationPart;
    struct Case {
        std::string value;
        std::optional<std::string> path;
    };
    // The check works on whole path segments of the finished path, not on the characters "..":
    // "..a" is an ordinary name, and ".." followed by ".html" gives the file name "...html". A
    // slash inside a value is allowed, so "de/at" reaches a subfolder. The last case passes its
    // length, 3, because the string would otherwise end at the NUL byte.
    const Case cases[] = {
        {"en", "/srv/errors/en.html"},
        {"de/at", "/srv/errors/de/at.html"},
        {"..a", "/srv/errors/..a.html"},
        {"/abs", "/srv/errors//abs.html"},
        {"../../etc/passwd", std::nullopt},
        {"a/../../b", std::nullopt},
        {"x/../../y", std::nullopt},
        {"..", "/srv/errors/...html"},  // with the suffix, not a parent
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const Case& c : cases) {
        http::RequestVariables variables{{"lang", c.value}};
        auto value = core::ServerConfigurationValue::interpolated(
            {InterpolationPart::literal("/srv/errors/"), InterpolationPart::variable("lang"),
             InterpolationPart::literal(".html")});
        EXPECT_EQ(error_page_path(value, variables), c.path) << c.value;
    }
    // Values that become "." or ".." only with the text around them.
    http::RequestVariables dot{{"d", "."}};
    // Neither piece is a parent reference alone, but "/srv/." and "." join to "/srv/../x".
    // Checking just the variable's value would miss this.
    EXPECT_EQ(
        error_page_path(core::ServerConfigurationValue::interpolated(
                            {InterpolationPart::literal("/srv/."), InterpolationPart::variable("d"),
                             InterpolationPart::literal("/x")}),
                        dot),
        std::nullopt);
    // The operator's own "..", beside a harmless value, stays.
    http::RequestVariables en{{"lang", "en"}};
    EXPECT_EQ(error_page_path(core::ServerConfigurationValue::interpolated(
                                  {InterpolationPart::literal("/srv/pages/../errors/"),
                                   InterpolationPart::variable("lang")}),
                              en),
              "/srv/pages/../errors/en");
}

TEST_F(ErrorPageStageTest, InnerLayersFirstThenOuterOnes) {
    write("host404.html", "host page");
    write("loc404.html", "location page");
    write("both.html", "both");
    // The last argument of an entry is the page and those before it are codes, so the third entry
    // serves both 404 and 500. Codes may be numbers or strings.
    auto host = BlockBuilder()
                    .add("error_page", {n(404), s(page("host404.html"))})
                    .add("error_page", {s("404"), s(page("both.html"))})
                    .add("error_page", {s("404"), s("500"), s(page("both.html"))});
    {
        // Both layers have a page for 404. The location block comes last in the list, so it is the
        // inner one and its page wins over the two host entries.
        auto context = error_context(
            404, {host, BlockBuilder().add("error_page", {n(404), s(page("loc404.html"))})});
        auto response = answer(context);
        ASSERT_TRUE(response);
        EXPECT_EQ(testing::drain(response->body), "location page");
    }
    {
        // The inner candidate names a file that was never written. The search goes on in the host
        // layer, where the first matching entry in written order gives "host page", not "both".
        auto context = error_context(
            404, {host, BlockBuilder().add("error_page", {n(404), s(page("missing.html"))})});
        auto response = answer(context);
        ASSERT_TRUE(response);
        EXPECT_EQ(testing::drain(response->body), "host page")
            << "a missing page falls back to the next candidate";
    }
    {
        // A directory opens like a file but cannot serve as a page, so the inner 500 entry is
        // passed over and the host's entry for 404 and 500 is used.
        std::filesystem::create_directory(root / "dir.html");
        auto context = error_context(
            500, {host, BlockBuilder().add("error_page", {n(500), s(page("dir.html"))})});
        auto response = answer(context);
        ASSERT_TRUE(response);
        EXPECT_EQ(testing::drain(response->body), "both");
    }
    {
        // No host entry lists 403, so the pipeline goes on without a response.
        auto context = error_context(403, {host});
        EXPECT_FALSE(answer(context));
    }
    {
        auto context =
            error_context(404, {BlockBuilder().add("error_page", {s(page("both.html"))})});
        EXPECT_FALSE(answer(context)) << "one argument is a path without codes";
    }
}

TEST_F(ErrorPageStageTest, ResponseFieldsStatusAndExtraHeaders) {
    // The ".php" name shows that the page's type does not follow its extension: the answer below
    // is still text/html.
    write("busy.php", "<p>busy</p>");
    write("empty.html", "");
    auto config = BlockBuilder()
                      .add("error_page", {n(503), s(page("busy.php"))})
                      .add("error_page", {n(404), s(page("empty.html"))});
    {
        auto context = error_context(503, {config});
        // The extra headers are optional in the context, hence `emplace` before the first append.
        context.headers.emplace();
        context.headers->append("retry-after", "30");
        context.headers->append("content-type", "text/plain");
        auto response = answer(context);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 503);
        // The stage's own fields come first and the extra ones follow in their order. Nothing is
        // replaced, so the second content-type stays beside the first. The length 11 is that of
        // "<p>busy</p>".
        EXPECT_EQ(header_lines(response->headers),
                  (std::vector<std::string>{"content-type: text/html", "content-length: 11",
                                            "retry-after: 30", "content-type: text/plain"}));
        EXPECT_EQ(testing::drain(response->body), "<p>busy</p>");
    }
    {
        auto context = error_context(404, {config});
        auto response = answer(context);
        ASSERT_TRUE(response);
        // An empty page file still counts as a page: the stage answers with length 0 instead of
        // trying further candidates.
        EXPECT_EQ(response->headers.find("content-length"), "0");
        EXPECT_TRUE(response->body.is_empty());
    }
    {
        auto context = error_context(503, {config});
        context.response.emplace();
        context.response->status = 418;
        // Run directly, since `answer` expects no response when the stage continues.
        auto result = testing::run(stage.run(context));
        EXPECT_EQ(*result, core::StageControl::Continue);
        EXPECT_EQ(context.response->status, 418) << "an earlier stage's answer stays";
    }
}

TEST_F(ErrorPageStageTest, TracePlaceholders) {
    const std::string text =
        "id={{trace.id}} again={{trace.id}} span={{trace.spanid}} "
        "{{TRACE.ID}} {{other}}";
    write("page.html", text);
    // The byte 0xE9 followed by a space is not valid UTF-8. The text has 17 bytes: 4 for the word,
    // a space and 12 for the placeholder.
    write("latin1.html", "caf\xe9 {{trace.id}}");
    http::RequestTrace trace;
    trace.trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
    trace.span_id = "00f067aa0ba902b7";
    // `error_page_placeholders` without an argument switches the replacement on.
    auto on = BlockBuilder()
                  .add("error_page_placeholders")
                  .add("error_page", {n(500), s(page("page.html"))})
                  .add("error_page", {n(502), s(page("latin1.html"))});
    {
        auto context = error_context(500, {on});
        context.trace = trace;
        auto response = answer(context);
        const std::string expected =
            "id=4bf92f3577b34da6a3ce929d0e0e4736 again=4bf92f3577b34da6a3ce929d0e0e4736 "
            "span=00f067aa0ba902b7 {{TRACE.ID}} {{other}}";
        // The length is that of the text after replacement: each 12-character trace placeholder
        // grows to the 32 characters of the id. Names match by case, and unknown placeholders stay
        // as written.
        EXPECT_EQ(response->headers.find("content-length"), std::to_string(expected.size()));
        EXPECT_EQ(testing::drain(response->body), expected);
    }
    {
        // Without trace ids the placeholders remain in the page instead of becoming empty.
        auto context = error_context(500, {on});  // no trace ids
        EXPECT_EQ(testing::drain(answer(context)->body), text);
    }
    {
        auto context = error_context(502, {on});
        context.trace = trace;
        auto response = answer(context);
        EXPECT_EQ(response->headers.find("content-length"), "17");
        EXPECT_EQ(testing::drain(response->body), "caf\xe9 {{trace.id}}") << "not UTF-8: unchanged";
    }
    {
        auto off = BlockBuilder()
                       .add("error_page_placeholders", {b(false)})
                       .add("error_page", {n(500), s(page("page.html"))});
        // `off` is the inner layer, and its false overrides the bare directive of the outer one.
        auto context = error_context(500, {on, off});
        context.trace = trace;
        EXPECT_EQ(testing::drain(answer(context)->body), text) << "the inner layer switched it off";
    }
}

}  // namespace
}  // namespace tarvex::http_static
