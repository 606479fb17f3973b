/*
 * Checks the HTML that the directory listing builder produces, from the fixed frame of the page to
 * single rows, links, sizes and escaping. The tests call the builder with entries, a request path
 * and an optional description, then compare the returned string or cut it into rows with
 * `rows_of`. Dates are printed in local time, so the fixture sets the time zone to UTC around each
 * page test. The size and name helpers need no such setup and are tested without the fixture.
 */
#include "modules/http-static/stages/listing_page.hpp"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace tarvex::http_static {
namespace {

using std::chrono::system_clock;

// The rows of a page: the lines between <tbody> and </tbody>.
std::vector<std::string> rows_of(const std::string& page) {
    // The 8 skips "<tbody>" and its newline. The page has to contain both markers, since a failed
    // search is not handled here.
    const auto begin = page.find("<tbody>\n") + 8;
    const auto end = page.find("\n</tbody>");
    std::vector<std::string> rows;
    std::size_t at = begin;
    while (at <= end) {
        auto next = page.find('\n', at);
        // The last row ends at `end`, the newline before the closing tag. After it `at` becomes
        // `end + 1` and the loop stops.
        if (next == std::string::npos || next > end)
            next = end;
        rows.push_back(page.substr(at, next - at));
        at = next + 1;
    }
    return rows;
}

class ListingPage : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // The value is copied because `setenv` may invalidate the pointer that `getenv` returned.
        // An unset variable is kept apart from an empty one, so that TearDown can unset it again.
        saved_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        // Makes the C library take over the changed TZ; without it local time could still follow
        // the earlier zone.
        tzset();
    }
    void TearDown() override {
        if (saved_tz)
            setenv("TZ", saved_tz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> saved_tz;
};

TEST_F(ListingPage, EmptyRootPageByteForByte) {
    // At "/" with no entries the page has neither a parent row nor a description, which leaves
    // just the "No files found" row.
    const std::string page = build_listing_page({}, "/", std::nullopt);
    const std::string head =
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\" />\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
        "<title>Directory: /</title>\n<style>:root {\r\n";
    EXPECT_EQ(page.substr(0, head.size()), head);
    const std::string tail =
        "}\r\n</style>\n</head>\n<body>\n<div class=\"body-bg\"></div>\n<div "
        "class=\"body-main\">\n<main>\n<header class=\"directory-header\"><h1>Directory: <span "
        "class=\"directory-path\">/</span></h1></header>\n<table class=\"directory-listing\">\n"
        "<thead><tr><th class=\"directory-filename\">Name</th><th "
        "class=\"directory-size\">Size</th><th class=\"directory-date\">Modified</th></tr>"
        "</thead>\n<tbody>\n<tr><td class=\"directory-filename\">No files found</td><td "
        "class=\"directory-size\"></td><td class=\"directory-date\"></td></tr>\n</tbody>\n"
        "</table>\n</main>\n</div>\n</body>\n</html>\n";
    ASSERT_GE(page.size(), tail.size());
    EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
    // The listing sheet sits between the second <style> and its </style>.
    const auto second = page.find("<style>", page.find("<style>") + 1) + 7;
    const auto sheet = page.substr(second, page.find("</style>", second) - second);
    // Size and opening text together pin the embedded sheet, so a deliberate change to the sheet
    // has to be repeated here.
    EXPECT_EQ(sheet.size(), 2403u);
    EXPECT_EQ(sheet.substr(0, 22), ".body-main {\r\n    max-");
    // The sheets use CRLF line ends, while the markup after them uses plain newlines.
    EXPECT_EQ(page.find('\r', page.find("</style>\n</head>")), std::string::npos);
}

TEST_F(ListingPage, RowsLinksIconsSizesAndDates) {
    const auto when = system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 UTC
    // Each entry gives size, modification time, directory flag, name and extension. The rows keep
    // this order and are not sorted by name.
    std::vector<DirectoryEntry> entries = {
        {512, when, false, "a b.txt", "txt"},
        {std::nullopt, when, true, "img", std::nullopt},
        {0, std::nullopt, false, "<x&\"y>.pdf", "pdf"},
        {1100, when, false, "REPORT.PDF", "PDF"},
        {1048576, when, false, "archive.tar.gz", "gz"},
        {1, when, false, "LICENSE", std::nullopt},
    };
    // A trailing slash on the path makes no difference to links or rows. Seven rows are the parent
    // link and the six entries.
    for (std::string_view path : {"/docs", "/docs/"}) {
        const auto rows = rows_of(build_listing_page(entries, path, std::nullopt));
        ASSERT_EQ(rows.size(), 7u) << path;
        EXPECT_EQ(
            rows[0],
            "<tr><td class=\"directory-filename\"><span class=\"directory-icon\">⬆️</span>"
            "<a href=\"/\" class=\"directory-parent\">Parent directory</a></td><td "
            "class=\"directory-size\">—</td><td class=\"directory-date\">—</td></tr>");
        // The name is written twice in different forms: percent-encoded in the link, where the
        // space becomes %20, and HTML-escaped as visible text.
        EXPECT_EQ(rows[1],
                  "<tr><td class=\"directory-filename\"><span class=\"directory-icon\">🧾</span>"
                  "<a href=\"/docs/a%20b.txt\">a b.txt</a></td><td "
                  "class=\"directory-size\">512</td><td class=\"directory-date\">Sun Nov 06 "
                  "1994</td></tr>");
        // A directory's link ends in a slash, and its missing size shows as a dash.
        EXPECT_EQ(rows[2],
                  "<tr><td class=\"directory-filename\"><span class=\"directory-icon\">📁</span>"
                  "<a href=\"/docs/img/\">img</a></td><td class=\"directory-size\">—</td><td "
                  "class=\"directory-date\">Sun Nov 06 1994</td></tr>");
        // Size 0 prints "0", unlike a missing size, and the missing date prints a dash. The quote
        // and angle brackets are encoded in the link and escaped in the text, so the name cannot
        // break the markup.
        EXPECT_EQ(rows[3],
                  "<tr><td class=\"directory-filename\"><span class=\"directory-icon\">🧾</span>"
                  "<a href=\"/docs/%3Cx%26%22y%3E.pdf\">&lt;x&amp;&quot;y&gt;.pdf</a></td><td "
                  "class=\"directory-size\">0</td><td class=\"directory-date\">—</td></tr>");
        // The extension is compared by case: "PDF" gets the general file icon, while "pdf" above
        // has its own.
        EXPECT_NE(rows[4].find("<span class=\"directory-icon\">📄</span>"), std::string::npos);
        EXPECT_NE(rows[4].find(">1.08K<"), std::string::npos);
        EXPECT_NE(rows[5].find("<span class=\"directory-icon\">📦</span>"), std::string::npos);
        EXPECT_NE(rows[5].find(">1M<"), std::string::npos);
        EXPECT_NE(rows[6].find("📄"), std::string::npos);
    }
}

TEST_F(ListingPage, ParentLinksTitleAndDescription) {
    // The parent of "/a/b/" is "/a/": the last segment goes and the slash before it stays.
    auto page = build_listing_page({}, "/a/b/", std::string("<b>notes</b> & more"));
    EXPECT_NE(page.find("<a href=\"/a/\" class=\"directory-parent\">"), std::string::npos);
    EXPECT_NE(page.find("</table>\n<pre class=\"directory-description\">&lt;b&gt;notes&lt;/b&gt; "
                        "&amp; more</pre>\n</main>"),
              std::string::npos);
    // An empty description still prints its element, whereas an absent one prints nothing.
    page = build_listing_page({}, "/a", std::string());
    EXPECT_NE(page.find("<a href=\"/\" class=\"directory-parent\">"), std::string::npos);
    EXPECT_NE(page.find("</table>\n<pre class=\"directory-description\"></pre>\n</main>"),
              std::string::npos);
    // The title shows the path as given, with %20 left undecoded, but escapes its angle brackets.
    page = build_listing_page({}, "/x%20y/<i>", std::nullopt);
    EXPECT_NE(page.find("<title>Directory: /x%20y/&lt;i&gt;</title>"), std::string::npos);
    EXPECT_EQ(rows_of(build_listing_page({}, "///", std::nullopt)).size(), 1u)
        << "a path of slashes has no parent row";
}

TEST(ListingSizes, Examples) {
    // Sizes are divided by 1024 per unit and rounded up to about three digits: 1100 / 1024 is
    // 1.074 and prints 1.08K. The unit is chosen before rounding, so 1048575 prints 1024K and not
    // 1M.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0"},           {512, "512"},    {1023, "1023"},     {1024, "1K"},
        {1536, "1.5K"},     {1100, "1.08K"}, {12345, "12.1K"},   {123456, "121K"},
        {1048575, "1024K"}, {1048576, "1M"}, {1073741824, "1G"}, {18446744073709551615ull, "16E"},
    };
    for (auto [bytes, text] : cases) {
        EXPECT_EQ(format_listing_size(bytes), text) << bytes;
    }
    // Letters, digits and "-._~" stay. The slash becomes %2F, so a name cannot add a path segment,
    // and the é is encoded as its two UTF-8 bytes.
    EXPECT_EQ(percent_encode_name("a-._~Z9 /é"), "a-._~Z9%20%2F%C3%A9");
}

}  // namespace
}  // namespace tarvex::http_static
