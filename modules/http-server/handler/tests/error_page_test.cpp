/*
 * Builds error pages with build_builtin_error_page and compares status, headers and body with
 * literal expectations, then checks the two style sheets those pages embed. Two tests compare the
 * whole page, using expected_page for the skeleton and body_of for the received bytes. The others
 * search for fragments, so they still pass when unrelated markup changes. The sheets are taken
 * from the page resources on both sides of the comparison, so an edit to their rules does not
 * break the full-page tests.
 */
#include "modules/http-server/handler/error_page.hpp"

#include <string>

#include <gtest/gtest.h>

#include "modules/http-server/handler/page_resources.hpp"

namespace tarvex::http_server {
namespace {

// A body that holds no buffer reads as an empty string, so a test fails on the comparison instead
// of dereferencing null.
std::string body_of(const http::HttpResponseMessage& response) {
    const std::string* buffer = response.body.buffer();
    return buffer ? *buffer : std::string();
}

// The page with its fixed skeleton spelled out: a change to any byte of it shows here.
std::string expected_page(std::string_view title, std::string_view main) {
    std::string page =
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\" />\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n<title>";
    page.append(title).append("</title>\n<style>");
    // Base rules come before error rules, each in its own style element; with equal specificity
    // the later sheet wins, so the order matters to the look as well as to the bytes.
    page.append(base_style_sheet).append("</style>\n<style>").append(error_style_sheet);
    page.append(
        "</style>\n</head>\n<body>\n<div class=\"body-bg\"></div>\n<div class=\"body-main\">\n");
    page.append(main).append("\n</div>\n</body>\n</html>\n");
    return page;
}

TEST(BuiltinErrorPage, NotFoundByteForByte) {
    auto response = build_builtin_error_page(404, nullptr, std::nullopt, std::nullopt);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(body_of(response),
              expected_page("404 Not Found",
                            "<main class=\"error-container\"><h1><span class=\"error-code\">404"
                            "</span><span class=\"error-message\">Not Found</span></h1><p "
                            "class=\"error-description\">The requested resource wasn&#x27;t "
                            "found. Double-check the URL if entered manually.</p></main>"));
    // An assertion rather than an expectation, because begin() is dereferenced next and an empty
    // map would have no element there.
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers.begin()->name, "Content-Type");
    EXPECT_EQ(response.headers.begin()->value, "text/html");
}

TEST(BuiltinErrorPage, TraceBlockAndEscapedAdministrator) {
    const std::string trace = "0123456789abcdef0123456789abcdef";
    // The third argument is the administrator's address and the fourth the trace id. Each special
    // character is to be escaped exactly once: ops&<x> becomes ops&amp;&lt;x&gt;.
    auto response = build_builtin_error_page(500, nullptr, "ops&<x>@example.com", trace);
    EXPECT_EQ(body_of(response),
              expected_page(
                  "500 Internal Server Error",
                  "<main class=\"error-container\"><h1><span class=\"error-code\">500</span><span "
                  "class=\"error-message\">Internal Server Error</span></h1><p "
                  "class=\"error-description\">The server encountered an unexpected error. You "
                  "may need to contact the server administrator at ops&amp;&lt;x&gt;@example.com "
                  "to resolve the error.</p><p class=\"error-trace\"><span "
                  "class=\"error-trace-label\">Trace ID</span><code class=\"error-trace-id\">" +
                      trace + "</code></p></main>"));
    // An empty trace id gives no trace block.
    EXPECT_EQ(
        body_of(build_builtin_error_page(500, nullptr, std::nullopt, "")).find("error-trace\""),
        std::string::npos);
}

TEST(BuiltinErrorPage, TitlesAndDescriptions) {
    struct Case {
        std::uint16_t status;
        // The status the response must carry, which differs from the one passed in when that one
        // is out of range: 1000 and 99 both give 500.
        std::uint16_t shown;
        std::string title;
        std::string description;
    };
    const Case cases[] = {
        {497, 497, "497", "A non-TLS request was sent to an HTTPS server."},
        {599, 599, "599", "The proxy server couldn&#x27;t establish a connection in time."},
        {103, 103, "103 Early Hints", "No description found for the status code."},
        {1000, 500, "500 Internal Server Error", "to contact the server administrator to resolve"},
        {99, 500, "500 Internal Server Error", "to contact the server administrator to resolve"},
        {418, 418, "418 I&#x27;m a teapot", "refuses to make coffee! \xE2\x98\x95"},
        {400, 400, "400 Bad Request", "The request was invalid."},
        {408, 408, "408 Request Timeout", "The request took too long and timed out."},
    };
    for (const Case& c : cases) {
        auto response = build_builtin_error_page(c.status, nullptr, std::nullopt, std::nullopt);
        const std::string body = body_of(response);
        EXPECT_EQ(response.status, c.shown) << c.status;
        EXPECT_NE(body.find("<title>" + c.title + "</title>"), std::string::npos) << c.status;
        EXPECT_NE(body.find(c.description), std::string::npos) << c.status;
        // The search includes the attribute syntax because the page also embeds the style sheets,
        // where a bare class name could match a selector.
        const bool has_message = body.find("class=\"error-message\"") != std::string::npos;
        // A space in the expected title means a reason phrase follows the number: "400 Bad
        // Request" needs the message span, "497" must not have one.
        EXPECT_EQ(has_message, c.title.find(' ') != std::string::npos) << c.status;
    }
}

TEST(BuiltinErrorPage, ExtraHeadersComeFirstInOrder) {
    http::HeaderMap extra;
    extra.append("Allow", "GET");
    extra.append("Allow", "HEAD");
    auto response = build_builtin_error_page(405, &extra, std::nullopt, std::nullopt);
    // Copied into a vector so that order and repeated names both count: the two Allow fields must
    // stay separate and precede Content-Type.
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : response.headers) {
        fields.emplace_back(f.name, f.value);
    }
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                          {"Allow", "GET"}, {"Allow", "HEAD"}, {"Content-Type", "text/html"}}));

    // A header that cannot be written turns the answer into the plain 500 page.
    http::HeaderMap broken;
    // The CR LF inside the value would end the header line early and start a second one.
    broken.append("X-Bad", "line\r\nInjected: 1");
    auto fallback = build_builtin_error_page(405, &broken, std::nullopt, std::nullopt);
    EXPECT_EQ(fallback.status, 500);
    // The single header left shows that the rejected map is dropped as a whole.
    EXPECT_EQ(fallback.headers.size(), 1u);
}

TEST(PageResources, StyleSheetLinesEndWithCrLf) {
    for (std::string_view sheet : {base_style_sheet, error_style_sheet}) {
        // Guards the substr below: with fewer than two bytes, size() - 2 would wrap around to a
        // huge offset.
        ASSERT_GE(sheet.size(), 2u);
        EXPECT_EQ(sheet.substr(sheet.size() - 2), "\r\n");
        for (std::size_t i = 0; i < sheet.size(); ++i) {
            if (sheet[i] == '\n') {
                // Stops the test when a sheet starts with a line feed, since i - 1 would then
                // index out of bounds.
                ASSERT_GT(i, 0u);
                EXPECT_EQ(sheet[i - 1], '\r');
            }
        }
    }
    EXPECT_NE(base_style_sheet.find("--accent: #3e8e86;"), std::string_view::npos);
    EXPECT_NE(error_style_sheet.find("user-select: all;"), std::string_view::npos);
}

}  // namespace
}  // namespace tarvex::http_server
