/*
 * Exercises Uri through its two entrances, parsing a whole request target and joining separate
 * parts, and requires that both agree on what is accepted and how it reads back. Tables cover the
 * origin, absolute, authority and asterisk forms. Exhaustive loops then put each byte value at
 * each position, because the checks work on several bytes at a time. Further tests cover copies
 * and moves across the length where storage changes, and the helpers for percent-decoding, host
 * and port, and UTF-8.
 */
#include "types/http/uri.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::http {
namespace {

// A missing query and an empty one differ: "/a" has none, while "/a?" has an empty one and keeps
// its question mark when displayed.
struct UriCase {
    std::string target;
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::string display;
};

// An absolute target without a path reads as "/", also when a query follows the host directly. The
// authority form has an empty path instead.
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
        // The two ways of writing the URI must give the same text, whether or not display makes
        // use of the scratch string.
        std::string scratch;
        EXPECT_EQ(uri->display(scratch), c.display);
    }
}

TEST(Uri, DefaultIsTheRootPath) {
    const Uri uri;
    EXPECT_EQ(uri.scheme(), std::nullopt);
    EXPECT_EQ(uri.authority(), std::nullopt);
    EXPECT_TRUE(uri.has_path());
    EXPECT_EQ(uri.path_and_query(), "/");
    EXPECT_EQ(uri.path(), "/");
    EXPECT_EQ(uri.query(), std::nullopt);
}

// What precedes a fragment still has to be valid: "#only" leaves nothing and "/a b#c" leaves a
// space. The target with a NUL is built with an explicit length of 4, as the literal would
// otherwise end at the NUL. The last case is one byte over the limit.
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

// Joined, "h/evil" and "/x" would read back as host "h" with a longer path, so the parts are
// refused. A scheme needs an authority, and a path must begin with a slash.
TEST(Uri, FromPartsRefusesPartsThatSpillIntoEachOther) {
    auto ok = Uri::from_parts("http", "h:80", "/x?y");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->to_string(), "http://h:80/x?y");
    EXPECT_FALSE(Uri::from_parts("http", "h/evil", "/x"));
    EXPECT_FALSE(Uri::from_parts("http", std::nullopt, "/x"));
    EXPECT_FALSE(Uri::from_parts(std::nullopt, std::nullopt, "x"));
}

// Parts as the HTTP/2 and HTTP/3 drivers receive them and as stages rebuild them. A part is
// accepted only when it would read back unchanged from the joined target.
struct PartsCase {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path_and_query;
    // Expected accessors when accepted; none when refused.
    struct Expected {
        // Can differ from the part passed in: for scheme "http", authority "h" and an empty path
        // part, the path reads "/".
        std::string path;
        std::optional<std::string> query;
        bool has_path;
        std::string text;  // to_string()
    };
    std::optional<Expected> expected;
};

TEST(Uri, FromPartsAcceptsExactlyThePartsThatReadBackUnchanged) {
    using E = PartsCase::Expected;
    const std::string at_limit(Uri::max_length - 1, 'p');
    const PartsCase cases[] = {
        // Origin form and the asterisk.
        {{}, {}, "/", E{"/", {}, true, "/"}},
        {{}, {}, "/a/b?x=1&y", E{"/a/b", "x=1&y", true, "/a/b?x=1&y"}},
        {{}, {}, "/a?", E{"/a", "", true, "/a?"}},
        {{}, {}, "/%2e%2E/%zz%", E{"/%2e%2E/%zz%", {}, true, "/%2e%2E/%zz%"}},
        {{}, {}, "/caf\xc3\xa9\\x", E{"/caf\xc3\xa9\\x", {}, true, "/caf\xc3\xa9\\x"}},
        {{}, {}, "/" + at_limit, E{"/" + at_limit, {}, true, "/" + at_limit}},
        {{}, {}, "*", E{"*", {}, true, "*"}},
        {{}, {}, "", {}},
        {{}, {}, "?x", {}},
        {{}, {}, "x", {}},
        {{}, {}, "**", {}},
        {{}, {}, "/a#f", {}},
        {{}, {}, "/a b", {}},
        {{}, {}, "/a\tb", {}},
        {{}, {}, std::string("/a\0b", 4), {}},
        {{}, {}, "/a\x7f", {}},
        {{}, {}, "/a\r\n", {}},
        {{}, {}, "//" + at_limit, {}},
        // Absolute form.
        {"http", "example.com", "/p?q", E{"/p", "q", true, "http://example.com/p?q"}},
        {"https", "u@h:8443", "/", E{"/", {}, true, "https://u@h:8443/"}},
        {"http", "h", "", E{"/", {}, true, "http://h/"}},
        {"http", "h", "?x=1", E{"/", "x=1", true, "http://h/?x=1"}},
        {"http", "[::1]:80", "/", E{"/", {}, true, "http://[::1]:80/"}},
        {"http", "[fe80::1%25eth0]", "/", E{"/", {}, true, "http://[fe80::1%25eth0]/"}},
        {"HTTP", "H", "/P", E{"/P", {}, true, "HTTP://H/P"}},
        {"a+b-c.d9", "h", "/", E{"/", {}, true, "a+b-c.d9://h/"}},
        {"http", "h*", "/", E{"/", {}, true, "http://h*/"}},
        {"http", "h", "/%41", E{"/%41", {}, true, "http://h/%41"}},
        {"http", {}, "/x", {}},
        {"http", "", "/x", {}},
        {"http", "", "", {}},
        {"", "h", "/x", {}},
        {"9http", "h", "/x", {}},
        {"ht tp", "h", "/x", {}},
        {"http:", "h", "/x", {}},
        {"http:/", "/h", "/x", {}},
        {"/x", "h", "/x", {}},
        {"http", "h/evil", "/x", {}},
        {"http", "h?q", "/x", {}},
        {"http", "h#f", "/x", {}},
        {"http", "ho st", "/", {}},
        {"http", "h\"", "/", {}},
        {"http", "h", "*", {}},
        {"http", "h", "x", {}},
        {"http", "h", "/a#f", {}},
        {"http", "h", "/a b", {}},
        {"http", "h", "/" + at_limit, {}},
        // Authority form.
        {{}, "example.com:443", "", E{"", {}, false, "example.com:443"}},
        {{}, "[::1]:443", "", E{"", {}, false, "[::1]:443"}},
        {{}, "h*", "", E{"", {}, false, "h*"}},
        {{}, "", "", {}},
        {{}, "", "/x", {}},
        {{}, "*", "", {}},
        {{}, "*h", "", {}},
        {{}, "h", "/x", {}},
        {{}, "h", "*", {}},
        {{}, "h", "?q", {}},
        {{}, "h/x", "", {}},
        {{}, "h:80#f", "", {}},
        {{}, "exa mple:80", "", {}},
        {{}, "http://h", "", {}},
        {{}, "http:", "//h/x", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.scheme ? *c.scheme : "-") << " | " << (c.authority ? *c.authority : "-")
                     << " | " << c.path_and_query.substr(0, 40));
        // Set only when the case has the part, so that nullopt and an empty string stay distinct
        // inputs. The views point into the case, which outlives the URI built from them.
        std::optional<std::string_view> scheme, authority;
        if (c.scheme)
            scheme = *c.scheme;
        if (c.authority)
            authority = *c.authority;
        auto uri = Uri::from_parts(scheme, authority, c.path_and_query);
        // A refused case has no URI to look into, so the accessor checks below are skipped.
        if (!c.expected) {
            EXPECT_FALSE(uri);
            continue;
        }
        ASSERT_TRUE(uri) << uri.error().message();
        EXPECT_EQ(uri->scheme(), scheme);
        EXPECT_EQ(uri->authority(), authority);
        // The text is kept exactly as given, empty or starting with "?", even where path() and
        // to_string() supply the "/".
        EXPECT_EQ(uri->path_and_query(), c.path_and_query);
        EXPECT_EQ(uri->path(), c.expected->path);
        EXPECT_EQ(uri->query(), c.expected->query);
        EXPECT_EQ(uri->has_path(), c.expected->has_path);
        EXPECT_EQ(uri->to_string(), c.expected->text);
        std::string scratch;
        EXPECT_EQ(uri->display(scratch), c.expected->text);
        // The same URI as the joined target reads.
        auto parsed = Uri::parse((c.scheme ? *c.scheme + "://" : std::string()) +
                                 c.authority.value_or("") + c.path_and_query);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(*uri == *parsed);
        EXPECT_EQ(parsed->path_and_query(), uri->path_and_query());
    }
}

// Calls `check(text, at, byte)` for every path "/aaa..." of 2 to 40 bytes with every byte value
// at every position after the slash; stops at the first fatal failure.
template <typename Check>
void for_each_byte_at_each_position(Check check) {
    // This makes 780 combinations of length and position, each with 256 byte values, so check runs
    // 199,680 times.
    for (std::size_t length = 2; length <= 40; ++length) {
        for (std::size_t at = 1; at < length; ++at) {
            for (int byte = 0; byte < 256; ++byte) {
                // Built anew in each round, so exactly one byte differs from the plain path.
                std::string text(length, 'a');
                text[0] = '/';
                text[at] = static_cast<char>(byte);
                check(text, at, byte);
                // A fatal assertion inside check returns from check alone. Without this test the
                // loops would run on and repeat the failure for the remaining bytes.
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

// Paths are checked several bytes at a time: every byte value must be judged alike at every
// position of paths of every length, as the joined target would read it.
TEST(UriFromParts, EveryByteAtEveryPositionOfThePath) {
    for_each_byte_at_each_position([](const std::string& path, std::size_t at, int byte) {
        // The byte is kept as an int, so values from 0x80 up compare as large numbers and are
        // admitted. "#" is refused here because the joined target would lose everything after it.
        const bool admitted = byte > 0x20 && byte != 0x7F && byte != '#';
        auto uri = Uri::from_parts("http", "h", path);
        ASSERT_EQ(static_cast<bool>(uri), admitted) << path.size() << " at " << at << " " << byte;
        if (admitted) {
            EXPECT_EQ(uri->path_and_query(), path);
            auto parsed = Uri::parse("http://h" + path);
            ASSERT_TRUE(parsed);
            EXPECT_TRUE(*uri == *parsed);
        }
    });
}

// Targets are also checked several bytes at a time: every byte value must be judged alike at
// every position of targets of every length, and "#" must cut the fragment off wherever it is.
TEST(Uri, ParseJudgesEveryByteAtEveryPositionOfTheTarget) {
    for_each_byte_at_each_position([](const std::string& target, std::size_t at, int byte) {
        auto uri = Uri::parse(target);
        // Unlike in a path part, "#" is admitted and cuts the target short: with "#" at position
        // 3, "/aa#a" reads as "/aa".
        const bool admitted = byte > 0x20 && byte != 0x7F;
        ASSERT_EQ(static_cast<bool>(uri), admitted) << target.size() << " at " << at << " " << byte;
        if (admitted) {
            EXPECT_EQ(uri->path_and_query(), byte == '#' ? target.substr(0, at) : target);
        }
    });
}

// Authorities are checked several bytes a round: every byte value must be judged alike at every
// position of authorities of every length.
TEST(UriFromParts, EveryByteAtEveryPositionOfTheAuthority) {
    // With a scheme in front, a lone "*" is an ordinary authority, although it is refused without
    // one. A NUL is not found in this list, since the view ends before the literal's terminator.
    const std::string_view punctuation = "-._~!$&'()*+,;=:@[]%";
    for (std::size_t length = 1; length <= 13; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string authority(length, 'h');
                authority[at] = static_cast<char>(byte);
                const bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                   (byte >= '0' && byte <= '9');
                const bool admitted =
                    alnum || punctuation.find(static_cast<char>(byte)) != std::string_view::npos;
                auto uri = Uri::from_parts("http", authority, "/");
                // The loops stand in the test body itself, so the first failure ends the test
                // without a further check.
                ASSERT_EQ(static_cast<bool>(uri), admitted)
                    << length << " at " << at << " " << byte;
                if (admitted) {
                    EXPECT_EQ(uri->authority(), authority);
                }
            }
        }
    }
}

// Copies travel with a request (as received, as canonical) and outlive the request's own URI:
// each keeps every part, whether its text is short enough to stay in place or lies in a block
// that the copies share, across the length where one becomes the other.
TEST(Uri, CopiesAndMovesKeepTheirPartsWhateverTheOriginalBecomes) {
    const std::string host = "h.example:8443";
    // The scheme, host and query take 26 bytes besides the path, so the whole text runs from 27 to
    // 105 bytes.
    for (std::size_t path_size = 1; path_size < 80; ++path_size) {
        const std::string path = "/" + std::string(path_size - 1, 'p') + "?q=1";
        const std::string whole = "https://" + host + path;
        SCOPED_TRACE(whole.size());
        auto check = [&](const Uri& uri) {
            EXPECT_EQ(uri.scheme(), std::optional<std::string_view>("https"));
            EXPECT_EQ(uri.authority(), std::optional<std::string_view>(host));
            EXPECT_EQ(uri.path_and_query(), path);
            EXPECT_EQ(uri.query(), std::optional<std::string_view>("q=1"));
            EXPECT_EQ(uri.to_string(), whole);
        };
        auto built = Uri::from_parts("https", host, path);
        ASSERT_TRUE(built.has_value());
        // Held in an optional so that the original can be destroyed at a chosen moment, while its
        // copies are still in use.
        std::optional<Uri> made(std::move(*built));
        Uri copy = *made;
        std::optional<Uri> second(copy);
        Uri assigned;
        // Assignment over an existing URI is tried as well as construction, since it also has to
        // let go of the old contents.
        assigned = copy;
        Uri parsed = Uri::parse(whole).value();
        made.reset();  // the first goes before its copies
        check(copy);
        check(*second);
        check(assigned);
        EXPECT_TRUE(copy == parsed);
        Uri moved = std::move(copy);
        check(moved);
        second.reset();
        // The other holders must not notice when one copy gives up its text, which the checks on
        // the moved URI show afterwards.
        assigned = Uri();  // a copy replaced by a short one
        EXPECT_EQ(assigned.to_string(), "/");
        Uri target;
        target = std::move(moved);
        check(target);
        // Through the alias, source and destination are the same object, so the text must not be
        // released before it is taken over.
        const Uri& same = target;
        target = same;  // assigning to itself changes nothing
        check(target);
        check(parsed);
    }
}

// A percent sign that does not begin a valid triplet is kept and reading goes on right after it,
// so "%%41" gives "%A". Hex digits may be of either case, and "+" stays a plus.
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

// Stricter than the authority of a Uri, which admits user info and a zone such as
// "[fe80::1%25eth0]"; both are refused here. An IPv6 address needs its brackets, a percent sign
// needs two hex digits, and a colon needs a port from 0 to 65535 after it. The empty text is
// accepted, but a port without a host is not.
TEST(HostAndPort, TakesNamesAddressesAndLiteralsWithAPortAndNothingElse) {
    for (const char* good : {"", "a", "a.test", "a.test:80", "a.test:0", "a.test:65535",
                             "127.0.0.1:8080", "[::1]", "[::1]:443", "[2001:db8::1]:1",
                             "[::ffff:192.0.2.1]", "a%41.test", "a_b-c~d!$&'()*+,;=.e"}) {
        EXPECT_TRUE(is_host_and_port(good)) << good;
    }
    for (const char* bad :
         {"[::1", "[::1:80", "[",        "[]",           "[]:80",       "a]",  "a[b",
          "[zz]", "[::1]x",  "[::1]:",   "[::1%25eth0]", "[::1]:80:80", "a:",  "a:x",
          "a:-1", "a:65536", "a:123456", "a:1:2",        "::1",         ":80", ":",
          "a@b",  "u@a:80",  "a%4",      "a%zz.test",    "a%"}) {
        EXPECT_FALSE(is_host_and_port(bad)) << bad;
    }
}

// Besides bytes that cannot start a character, this refuses longer encodings than needed, such as
// "\xc0\xaf" for a slash, the surrogate U+D800, and U+110000, the first value past the Unicode
// range. A sequence that ends early is refused too.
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
