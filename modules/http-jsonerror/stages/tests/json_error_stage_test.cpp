/*
 * Checks the JSON error documents in two ways: by running the stage on a hand-built error context,
 * and by calling the functions that resolve settings and build a document directly. The stage
 * tests go through error_context, which turns configuration text into layers, and then read
 * status, headers and body from the context's response. Documents are compared as whole strings,
 * so key order, spacing and escaping are all part of what is pinned down.
 */
#include "modules/http-jsonerror/stages/json_error_stage.hpp"

#include "modules/http-server/handler/tests/handler_fixture.hpp"

namespace tarvex::http_jsonerror {
namespace {

using http_server::testing::host_block;
using http_server::testing::layers;

// Makes one host block per string and keeps their order. The precedence test below relies on the
// same order, where the first string is the outer layer.
http::HttpErrorContext error_context(std::vector<std::string> bodies, std::uint16_t status) {
    http::HttpErrorContext context;
    std::vector<std::shared_ptr<const core::ServerConfigurationBlock>> blocks;
    for (const std::string& body : bodies)
        blocks.push_back(host_block(body));
    context.configuration = layers(std::move(blocks));
    context.status = status;
    return context;
}

// Dereferences the response and its buffer without a check, so it may be called only after a run
// that set a response with a buffered body.
std::string body_of(const http::HttpErrorContext& context) {
    return *context.response->body.buffer();
}

TEST(JsonErrors, TheTwoDocumentsByteForByte) {
    auto problem = error_context({"json_errors {\n trace_id false\n}"}, 404);
    // The context does carry a trace id, so its absence from the expected document shows that
    // `trace_id false` suppresses it.
    http::RequestTrace trace;
    trace.trace_id = "0123456789abcdef0123456789abcdef";
    problem.trace = trace;
    JsonErrorStage stage;
    EXPECT_EQ(*stage.run_now(problem), core::StageControl::Stop);
    EXPECT_EQ(
        body_of(problem),
        R"({"detail":"The requested resource wasn't found.","status":404,"title":"Not Found","type":"about:blank"})");
    EXPECT_EQ(problem.response->headers.find("content-type"), "application/problem+json");
    EXPECT_EQ(problem.response->headers.find("content-length"),
              std::to_string(body_of(problem).size()));
    EXPECT_EQ(problem.response->status, 404);

    auto simple = error_context({"json_errors {\n format simple\n}"}, 503);
    EXPECT_EQ(*stage.run_now(simple), core::StageControl::Stop);
    EXPECT_EQ(
        body_of(simple),
        R"({"detail":"The server is temporarily unavailable. Try again later.","error":"Service Unavailable","status":503})");
    EXPECT_EQ(simple.response->headers.find("content-type"), "application/json");
}

TEST(JsonErrors, TraceIdTypeUriAndUnknownStatuses) {
    JsonErrorSettings settings;
    // The placeholder appears twice to show that each occurrence is replaced: status 429 gives
    // /errors/429/429.
    settings.type_uri = "/errors/{status}/{status}";
    EXPECT_EQ(
        json_error_document(settings, 429, "abc"),
        R"({"detail":"Too many requests were sent in a short period.","status":429,"title":"Too Many Requests","trace_id":"abc","type":"/errors/429/429"})");
    settings.format = JsonErrorFormat::Simple;
    EXPECT_EQ(
        json_error_document(settings, 418, "abc"),
        R"({"detail":"This server refuses to make coffee!","error":"I'm a teapot","status":418,"trace_id":"abc"})");
    // Title and detail are looked up independently: 509 has a description but the title "Unknown",
    // while 520 further down falls back for both.
    EXPECT_EQ(
        json_error_document(settings, 509, std::nullopt),
        R"({"detail":"Bandwidth limit exceeded on the server.","error":"Unknown","status":509})");
    EXPECT_EQ(
        json_error_document(settings, 520, std::nullopt),
        R"({"detail":"No description found for the status code.","error":"Unknown","status":520})");
    settings.format = JsonErrorFormat::Problem;
    // A quote, a backslash and a newline must each come out as a two-character JSON escape, so
    // these six characters become nine.
    settings.type_uri = "a\"b\\c\n";
    EXPECT_EQ(
        json_error_document(settings, 400, std::nullopt),
        R"({"detail":"The request was invalid.","status":400,"title":"Bad Request","type":"a\"b\\c\n"})");
}

TEST(JsonErrors, TheOuterLayerWins) {
    struct Case {
        std::vector<std::string> layers;
        std::optional<JsonErrorSettings> expected;
    };
    JsonErrorSettings on;
    on.enabled = true;
    JsonErrorSettings simple = on;
    simple.format = JsonErrorFormat::Simple;
    JsonErrorSettings off;
    // Without any json_errors directive the result is nullopt, whereas an outer `json_errors
    // false` yields settings that hide the inner layer. An unknown format or a `trace_id` without
    // an argument leaves the default in place.
    const std::vector<Case> cases = {
        {{"header X a"}, std::nullopt},
        {{"json_errors"}, on},
        {{"json_errors", "json_errors false"}, on},
        {{"json_errors false", "json_errors"}, off},
        {{"json_errors {\n format simple\n}", "json_errors {\n format problem\n}"}, simple},
        {{"json_errors {\n format yaml\n}"}, on},
        {{"json_errors {\n trace_id\n}"}, on},
    };
    for (const Case& c : cases) {
        std::vector<std::shared_ptr<const core::ServerConfigurationBlock>> blocks;
        for (const std::string& body : c.layers)
            blocks.push_back(host_block(body));
        EXPECT_EQ(resolve_json_error_settings(layers(std::move(blocks))), c.expected)
            << c.layers.back();
    }
}

TEST(JsonErrors, ExtraHeadersAreCarriedButNotASecondTypeOrFraming) {
    auto context = error_context({"json_errors"}, 401);
    http::HeaderMap extra;
    extra.append("WWW-Authenticate", "Basic realm=\"x\"");
    extra.append("Content-Type", "text/html");
    extra.append("Content-Length", "5");
    extra.append("Transfer-Encoding", "chunked");
    // This name begins with "Content-Type" yet must survive, which shows that headers are dropped
    // by whole name and not by prefix.
    extra.append("Content-Type-Options", "kept");
    context.headers = std::move(extra);
    JsonErrorStage stage;
    EXPECT_EQ(*stage.run_now(context), core::StageControl::Stop);
    std::vector<std::string> names;
    for (const http::HeaderField& field : context.response->headers)
        names.push_back(field.name);
    // The stage's own two headers come first, then the surviving extras in their given order and
    // spelling.
    EXPECT_EQ(names, (std::vector<std::string>{"content-type", "content-length", "WWW-Authenticate",
                                               "Content-Type-Options"}));

    // A response an earlier stage made stays.
    auto answered = error_context({"json_errors"}, 500);
    // The preset status 599 differs from the context's 500, so an overwritten response would be
    // noticed.
    answered.response.emplace();
    answered.response->status = 599;
    EXPECT_EQ(*stage.run_now(answered), core::StageControl::Continue);
    EXPECT_EQ(answered.response->status, 599);
}

}  // namespace
}  // namespace tarvex::http_jsonerror
