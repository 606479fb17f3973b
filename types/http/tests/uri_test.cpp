#include "types/http/uri.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvex::http {
namespace {

struct UriCase {
    std::string target;
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::string display;
};

TEST(Uri, ReadsEveryRequestTargetForm) {
    const UriCase cases[] = {
        {"/", {}, {}, "/", {}, "/"},
        {"/a/b?x=1&y", {}, {}, "/a/b", "x=1&y", "/a/b?x=1&y"},
        {"/a?", {}, {}, "/a", "", "/a?"},
        {"/a#frag", {}, {}, "/a", {}, "/a"},
        {"/a?q#x y\x7f", {}, {}, "/a", "q", "/a?q"},  // the dropped fragment is not read
        {"*", {}, {}, "*", {}, "*"},
        {"http://example.com", "http", "example.com", "/", {}, "http://example.com/"},
        {"https://u@h:8443/p?q", "https", "u@h:8443", "/p", "q", "https://u@h:8443/p?q"},
        {"http://h?x=1", "http", "h", "/", "x=1", "http://h/?x=1"},
        {"http://[::1]:80/", "http", "[::1]:80", "/", {}, "http://[::1]:80/"},
        {"example.com:443", {}, "example.com:443", "", {}, "example.com:443"},
        {"/caf\xc3\xa9", {}, {}, "/caf\xc3\xa9", {}, "/caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto uri = Uri::parse(c.target);
        ASSERT_TRUE(uri) << uri.error().message();
        EXPECT_EQ(uri->scheme(), c.scheme);
        EXPECT_EQ(uri->authority(), c.authority);
        EXPECT_EQ(uri->path(), c.path);
        EXPECT_EQ(uri->query(), c.query);
        EXPECT_EQ(uri->to_string(), c.display);
        std::string scratch;
        EXPECT_EQ(uri->display(scratch), c.display);
    }
}

TEST(Uri, RefusesMalformedTargets) {
    const std::string cases[] = {
        "",
        "#only",
        "/a b#c",
        "/a b",
        std::string("/a\0b", 4),
        "/a\x7f",
        "/a\r\n",
        "http:///path",
        "http://ho st/",
        "http://h\"/",
        "**",
        "host/with/path",
        "exa mple:80",
        std::string(Uri::max_length + 1, 'a'),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(Uri::parse(c));
    }
}

TEST(Uri, FromPartsRefusesPartsThatSpillIntoEachOther) {
    auto ok = Uri::from_parts("http", "h:80", "/x?y");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->to_string(), "http://h:80/x?y");
    EXPECT_FALSE(Uri::from_parts("http", "h/evil", "/x"));
    EXPECT_FALSE(Uri::from_parts("http", std::nullopt, "/x"));
    EXPECT_FALSE(Uri::from_parts(std::nullopt, std::nullopt, "x"));
}

TEST(PercentDecode, DecodesValidTripletsAndKeepsTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"}, {"%41%62", "Ab"},       {"%zz", "%zz"},
        {"%4", "%4"},       {"100%", "100%"},       {"%%41", "%A"},
        {"a%2Fb", "a/b"},   {"%c3%A9", "\xc3\xa9"}, {"%00", std::string(1, '\0')},
        {"+", "+"},
    };
    for (const auto& [in, out] : cases) {
        std::string scratch;
        EXPECT_EQ(percent_decode_lenient(in, scratch), out) << in;
    }
}

TEST(Utf8, RefusesOverlongSurrogatesAndTruncation) {
    EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
    EXPECT_TRUE(is_valid_utf8(""));
    for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                            "\xc3", "\xe2\x82", "\x80"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

}  // namespace
}  // namespace tarvex::http
