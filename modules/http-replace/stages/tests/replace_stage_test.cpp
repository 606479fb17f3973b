/*
 * Runs the stage over a hand-built context and checks the body, headers, metrics and attributes
 * that result. pass makes the round trip: it builds layers from directive text, calls run_now,
 * puts the answer in place and calls replace_response, so both sides and the state between them
 * are exercised. Outcome keeps the context and telemetry alive for the checks that follow. Reading
 * a wrapped body uses it up, so checks on the unread body come before body().
 */
#include "modules/http-replace/stages/replace_stage.hpp"

#include "modules/http-server/handler/tests/handler_fixture.hpp"

namespace tarvex::http_replace {
namespace {

using http_server::testing::host_block;
using http_server::testing::layers;
using http_server::testing::make_telemetry;
using http_server::testing::run;
using http_server::testing::Telemetry;
namespace obs = observability;

// Each string is the text of one block, outermost layer first; derive walks the list backwards, so
// the last string is the most specific.
std::unique_ptr<http::HttpContext> make_context(std::vector<std::string> bodies) {
    auto context = std::make_unique<http::HttpContext>();
    std::vector<std::shared_ptr<const core::ServerConfigurationBlock>> blocks;
    for (const std::string& body : bodies)
        blocks.push_back(host_block(body));
    context->configuration = layers(std::move(blocks));
    context->request.emplace();
    return context;
}

// The body goes in as a buffer, which lets a test tell a skipped response from one that was
// wrapped into a stream.
http::HttpResponse response(std::string body,
                            std::vector<std::pair<std::string, std::string>> headers,
                            std::uint16_t status = 200) {
    http::HttpResponseMessage message;
    message.status = status;
    for (auto& [name, value] : headers)
        message.headers.append(name, value);
    message.body = http::HttpBody::from_buffer(std::move(body));
    return http::HttpResponse::custom(std::move(message));
}

struct Outcome {
    std::unique_ptr<http::HttpContext> context;
    Telemetry telemetry;
    // Usable only when the answer is a custom message; the built-in 502 case below checks
    // attributes alone.
    http::HttpResponseMessage& message() { return *context->response->as_custom(); }
    std::string body() {
        return run([this]() -> boost::asio::awaitable<std::string> {
            std::string all;
            while (true) {
                // An error ends the text just as the end of the body does, so a failing stream
                // would show up as a short string.
                auto chunk = co_await message().body.next_chunk();
                if (!chunk || !*chunk)
                    co_return all;
                all += **chunk;
            }
        }());
    }
    std::vector<std::string_view> metrics() const {
        std::vector<std::string_view> out;
        for (const auto* m : telemetry.sink->all<obs::MetricEvent>())
            out.push_back(m->name);
        return out;
    }
    // Null means that nothing was recorded under the key, which the tests tell apart from a
    // recorded false.
    const http::RequestAttributeValue* attribute(std::string_view key) const {
        const auto* attributes = context->extensions.get<http::RequestAttributes>();
        if (attributes == nullptr || !attributes->contains(key))
            return nullptr;
        return &attributes->at(key);
    }
};

Outcome pass(std::vector<std::string> config, std::optional<http::HttpResponse> answer) {
    Outcome out{make_context(std::move(config)), make_telemetry()};
    // Set before replace_response runs, because count emits nothing without an emitter.
    out.context->emitter = out.telemetry.emitter;
    ReplaceStage stage;
    // The forward half has to come first, since it stores the state that replace_response takes
    // out.
    EXPECT_EQ(*stage.run_now(*out.context), core::StageControl::Continue);
    if (answer)
        out.context->response = std::move(*answer);
    replace_response(*out.context);
    return out;
}

TEST(ReplaceStage, HostRulesWorkBeforeLocationRulesAndLaterRulesOfABlockFirst) {
    // The host block is layer 0 and the location block layer 1, so the rules are [b to c, a to b]
    // and the last works first: "a b" becomes "b b", then "c c".
    auto out =
        pass({"replace a b", "replace b c"}, response("a b", {{"Content-Type", "text/html"}}));
    EXPECT_EQ(out.body(), "c c");
    // Here the rules are [x to y, y to z]. The second runs first and gives "x z", then the first
    // gives "y z"; file order would have given "z z".
    auto two = pass({"replace x y\nreplace y z"}, response("x y", {{"Content-Type", "text/html"}}));
    EXPECT_EQ(two.body(), "y z");
    auto once = pass({"replace a b {\n once\n}"}, response("a a", {{"Content-Type", "text/html"}}));
    EXPECT_EQ(once.body(), "b a");
}

TEST(ReplaceStage, AModifiedResponsesHeaders) {
    // No filter is configured, so the default text/html applies, and the charset parameter does
    // not hinder the match.
    auto out = pass({"replace old new"},
                    response("old", {{"Content-Type", "text/html; charset=utf-8"},
                                     {"Content-Length", "3"},
                                     {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                                     {"ETag", "\"v1\""}}));
    EXPECT_FALSE(out.message().headers.contains("content-length"));
    EXPECT_FALSE(out.message().headers.contains("last-modified"));
    EXPECT_EQ(out.message().headers.find("etag"), "W/\"v1\"");
    // The new length is not known until the replacers have run, so the wrapped stream reports
    // none.
    EXPECT_EQ(out.message().body.remaining_length(), std::nullopt);
    EXPECT_EQ(out.body(), "new");
    EXPECT_EQ(out.metrics(), std::vector<std::string_view>{"tarvex.replace.replacements_applied"});
    EXPECT_EQ(std::get<bool>(*out.attribute("tarvex.replace.applied")), true);

    // A bare replace_last_modified means true and keeps the date. The tag is weak already and
    // begins with W, not a quote, so it gets no second prefix.
    auto kept = pass({"replace old new\nreplace_last_modified"},
                     response("old", {{"Content-Type", "text/html"},
                                      {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                                      {"ETag", "W/\"v1\""}}));
    EXPECT_TRUE(kept.message().headers.contains("last-modified"));
    EXPECT_EQ(kept.message().headers.find("etag"), "W/\"v1\"");
}

TEST(ReplaceStage, SkippedResponses) {
    // The reason is dereferenced for each case and must be set; a missing metric means that none
    // may be emitted.
    struct Case {
        std::string name;
        std::vector<std::string> config;
        std::vector<std::pair<std::string, std::string>> headers;
        std::uint16_t status = 200;
        std::optional<std::string_view> metric;
        std::optional<std::string_view> reason;
    };
    // Each case has a rule that would turn "a" into "b", so only the skip keeps the body. In the
    // partial case the media type matches, which leaves the range check to decide.
    const std::vector<Case> cases = {
        {"identity",
         {"replace a b"},
         {{"Content-Type", "text/html"}, {"Content-Encoding", "identity"}},
         200,
         "tarvex.replace.skipped_compressed",
         "compressed"},
        {"letter case",
         {"replace a b"},
         {{"Content-Type", "Text/HTML"}},
         200,
         "tarvex.replace.skipped_mime",
         "mime_type"},
        {"no type with *",
         {"replace a b\nreplace_filter_types \"*\""},
         {},
         200,
         "tarvex.replace.skipped_mime",
         "mime_type"},
        {"other type",
         {"replace a b\nreplace_filter_types text/css"},
         {{"Content-Type", "text/html"}},
         200,
         "tarvex.replace.skipped_mime",
         "mime_type"},
        {"partial",
         {"replace a b"},
         {{"Content-Type", "text/html"}, {"Content-Range", "bytes 0-0/9"}},
         206,
         std::nullopt,
         "range"},
    };
    for (const Case& c : cases) {
        auto out = pass(c.config, response("a", c.headers, c.status));
        // The buffer is still there, so the body was neither changed nor turned into a stream.
        EXPECT_EQ(*out.message().body.buffer(), "a") << c.name;
        if (c.metric)
            EXPECT_EQ(out.metrics(), std::vector<std::string_view>{*c.metric}) << c.name;
        else
            EXPECT_TRUE(out.metrics().empty()) << c.name;
        EXPECT_EQ(std::get<bool>(*out.attribute("tarvex.replace.applied")), false) << c.name;
        EXPECT_EQ(std::get<std::string_view>(*out.attribute("tarvex.replace.skip_reason")),
                  *c.reason)
            << c.name;
    }
    // Any type with "*", and a status answer is left for the error pages.
    auto any = pass({"replace a b\nreplace_filter_types \"*\""},
                    response("a", {{"Content-Type", "application/json"}}));
    EXPECT_EQ(any.body(), "b");
    // A built-in answer has no custom message to work on, so applied is false and no reason is
    // given.
    auto status = pass({"replace a b"}, http::HttpResponse::builtin_error(502));
    EXPECT_EQ(std::get<bool>(*status.attribute("tarvex.replace.applied")), false);
    EXPECT_EQ(status.attribute("tarvex.replace.skip_reason"), nullptr);
    // Only filter types configured: nothing is stored, nothing recorded.
    auto none =
        pass({"replace_filter_types text/html"}, response("a", {{"Content-Type", "text/html"}}));
    // Without a rule run_now leaves no state, and replace_response returns before it touches the
    // attributes.
    EXPECT_EQ(none.attribute("tarvex.replace.applied"), nullptr);
}

TEST(ReplaceStage, MediaTypeMatching) {
    const std::vector<std::string> html = {"text/html"};
    EXPECT_TRUE(media_type_matches("text/html", html));
    EXPECT_TRUE(media_type_matches(" text/html ; charset=utf-8", html));
    // U+00A0 in front takes two bytes and U+2003 behind takes three; both are trimmed as whole
    // characters.
    EXPECT_TRUE(media_type_matches("\xC2\xA0text/html\xE2\x80\x83", html));
    EXPECT_FALSE(media_type_matches("text/htm", html));
    // The lone 0xFF is not valid UTF-8 and reads as U+FFFD, whose three bytes stand in the filter.
    EXPECT_TRUE(media_type_matches("text/\xFF", {"text/\xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace tarvex::http_replace
