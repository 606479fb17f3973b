/*
 * Pins down how an Accept-Encoding value is parsed into weight groups and how text is escaped for
 * HTML. The parser cases go through flatten, which turns its result into plain pairs, so one
 * comparison covers weights, names and their order. A refused value is an empty result, while an
 * empty value is a good result with no groups.
 */
#include "types/http/accept_encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/http/html.hpp"

namespace tarvex::http {
namespace {

using Groups = std::vector<std::pair<double, std::vector<std::string_view>>>;

// The codings stay string views, so the text they point into must outlive the returned groups; in
// the table test that is the case's own string.
Groups flatten(const AcceptEncodingGroups& groups) {
    Groups out;
    for (const auto& g : groups) {
        out.emplace_back(g.weight, g.codings);
    }
    return out;
}

// Groups come heaviest first, with names in byte order and duplicates merged, so "gzip, gzip,
// GZIP" gives GZIP before gzip. A last element without a weight has no later one to borrow from
// and gets 1.0: in "br;q=1.0, gzip;q=0.8, zstd", zstd joins br.
TEST(AcceptEncoding, GroupsCodingsByWeight) {
    const std::pair<std::string, Groups> cases[] = {
        {"", {}},
        {" , ,", {}},
        {"gzip", {{1.0, {"gzip"}}}},
        {"br;q=1.0, gzip;q=0.8, zstd", {{1.0, {"br", "zstd"}}, {0.8, {"gzip"}}}},
        // An element without a weight takes the weight of the next one that has one.
        {"gzip, br;q=0.5", {{0.5, {"br", "gzip"}}}},
        {"gzip;q=0.8, br", {{1.0, {"br"}}, {0.8, {"gzip"}}}},
        {"gzip;level=1", {{0.0, {"gzip"}}}},
        {"gzip;q=abc", {{0.0, {"gzip"}}}},
        {"gzip;Q=0.5", {{0.0, {"gzip"}}}},
        {"gzip;q", {{0.0, {"gzip"}}}},
        {"gzip;q=nan, br", {{1.0, {"br"}}, {0.0, {"gzip"}}}},
        {"gzip;q=+0.5", {{0.5, {"gzip"}}}},
        {"gzip;q=0.5;level=9", {{0.5, {"gzip"}}}},
        {"gzip, gzip, GZIP", {{1.0, {"GZIP", "gzip"}}}},
        {" deflate ; q=0.2 ,identity;q=0", {{0.2, {"deflate"}}, {0.0, {"identity"}}}},
        {"a;q=0.3, b;q=0.9, c;q=0.3", {{0.9, {"b"}}, {0.3, {"a", "c"}}}},
        {";q=1, br", {{1.0, {"br"}}}},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        auto groups = parse_accept_encoding(value);
        ASSERT_TRUE(groups);
        EXPECT_EQ(flatten(*groups), expected);
    }
}

// One bad byte refuses the whole value, even when another element, such as br here, is well
// formed.
TEST(AcceptEncoding, RefusesValuesThatAreNotText) {
    EXPECT_FALSE(parse_accept_encoding("gzip\n, br"));
    EXPECT_FALSE(parse_accept_encoding("gz\xc3\xa9p"));
    auto groups = parse_accept_encoding("br, gzip");
    ASSERT_TRUE(groups);
    EXPECT_TRUE((*groups)[0].contains("gzip"));
    EXPECT_FALSE((*groups)[0].contains("zstd"));
}

TEST(EscapeHtml, EscapesTheFiveSpecialCharacters) {
    EXPECT_EQ(escape_html("a<b & c"), "a&lt;b &amp; c");
    EXPECT_EQ(escape_html("\"it's\" <x>"), "&quot;it&#x27;s&quot; &lt;x&gt;");
    EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
    EXPECT_EQ(escape_html("plain caf\xc3\xa9"), "plain caf\xc3\xa9");
    EXPECT_EQ(escape_html(""), "");
    EXPECT_EQ(escape_html("<<>>"), "&lt;&lt;&gt;&gt;");
    EXPECT_EQ(escape_html("x&"), "x&amp;");
    // The explicit lengths keep the NUL inside both texts: three bytes go in, and a, NUL and the
    // four bytes of "&lt;" come out, six in total.
    EXPECT_EQ(escape_html(std::string_view("a\0<", 3)), std::string("a\0&lt;", 6));

    // Specials at every position of a sixteen-byte block and across its end.
    for (std::size_t at = 0; at < 40; ++at) {
        std::string text(40, 'x');
        text[at] = '\'';
        std::string expected = text.substr(0, at) + "&#x27;" + text.substr(at + 1);
        EXPECT_EQ(escape_html(text), expected) << at;
    }
    // Seventeen specials in a row fill one sixteen-byte block and spill one byte over, growing
    // from 17 to 85 bytes.
    EXPECT_EQ(escape_html(std::string(17, '&')), [] {
        std::string all;
        for (int i = 0; i < 17; ++i)
            all += "&amp;";
        return all;
    }());

    // Appending keeps what the string held.
    std::string out = "<p>";
    append_html_escaped(out, "1 < 2");
    EXPECT_EQ(out, "<p>1 &lt; 2");
}

}  // namespace
}  // namespace tarvex::http
