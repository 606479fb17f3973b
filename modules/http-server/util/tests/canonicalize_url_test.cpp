/*
 * Runs canonicalize_url over tables of request paths and checks the two texts it returns, a
 * decoded and an encoded form, or the error it reports. The tables share one parameterised test
 * body, so a new path needs only a new row. Separate tests cover what a row cannot express:
 * whether a form still points into the caller's string, how long paths fare, and whether a form
 * keeps its text when moved. The last test pins the wording of the errors.
 */
#include "modules/http-server/util/canonicalize_url.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarvex::http_server {
namespace {

// A row expects either both texts or an error. When error is set the body returns before it
// compares any text, so those rows leave both strings empty; {} in the last place means success.
struct Case {
    std::string path;
    std::string decoded;  // empty with an error
    std::string encoded;
    std::optional<CanonicalPathError> error;
};

using E = CanonicalPathError;

class CanonicalizeUrlTable : public ::testing::TestWithParam<Case> {};

TEST_P(CanonicalizeUrlTable, GivesBothForms) {
    const Case& c = GetParam();
    auto result = canonicalize_url(c.path);
    if (c.error) {
        // The message may dereference result because gtest evaluates the streamed part only when
        // the assertion fails, which here means a value is present. The error() call in the
        // success branch relies on the same rule.
        ASSERT_FALSE(result.has_value()) << c.path << " -> " << result->decoded.view();
        EXPECT_EQ(result.error(), *c.error) << c.path;
        return;
    }
    ASSERT_TRUE(result.has_value()) << c.path << ": " << canonical_path_error_text(result.error());
    EXPECT_EQ(result->decoded.view(), c.decoded) << c.path;
    EXPECT_EQ(result->encoded.view(), c.encoded) << c.path;
}

// Literal dot segments are resolved in both forms, encoded ones only in the decoded form:
// /x/%2e%2E/y decodes to /y but is encoded as /x/%2E%2E/y, with its hex digits in upper case.
// /%2541 is refused because decoding %25 leaves %41, an escape again, while /%25 alone passes
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, CanonicalizeUrlTable,
    ::testing::Values(
        Case{"/", "/", "/", {}}, Case{"/index.html", "/index.html", "/index.html", {}},
        Case{"/a//b", "/a/b", "/a/b", {}}, Case{"/a/./b/../c/", "/a/c/", "/a/c/", {}},
        Case{"/a/..", "/", "/", {}}, Case{"/a%41", "/aA", "/a%41", {}},
        Case{"/%7euser/", "/~user/", "/%7Euser/", {}}, Case{"/a%2Fb", "/a/b", "/a%2Fb", {}},
        Case{"/a%20b", "/a%20b", "/a%20b", {}}, Case{"/x/%2e%2E/y", "/y", "/x/%2E%2E/y", {}},
        Case{"/../a", "", "", E::EscapesAboveRoot}, Case{"/%00", "", "", E::NullByte},
        Case{"/%2541", "", "", E::NestedEncoding}, Case{"/%25", "/%25", "/%25", {}},
        Case{"/abc%", "", "", E::MalformedPercentEncoding}, Case{"abc", "", "", E::MalformedPath}));

// /%252 passes because only one hex digit follows the decoded percent sign. The byte C3 without
// its continuation is accepted as the escape %C3 but refused as a raw byte. A final slash is kept
// when a trailing dot segment is itself followed by one: /a/b/./ gives /a/b/, whereas /a/. gives
// /a.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, CanonicalizeUrlTable,
    ::testing::Values(
        Case{"*", "*", "*", {}}, Case{"/*", "/*", "/*", {}}, Case{"", "", "", E::MalformedPath},
        Case{"/a/b/./", "/a/b/", "/a/b/", {}}, Case{"/a/%2e", "/a", "/a/%2E", {}},
        Case{"/a/%2Fb", "/a/b", "/a/%2Fb", {}}, Case{"/a%2a", "/a%2A", "/a%2A", {}},
        Case{"/%2", "", "", E::MalformedPercentEncoding},
        Case{"/%4g", "", "", E::MalformedPercentEncoding}, Case{"/%252", "/%252", "/%252", {}},
        Case{"/a\tb", "", "", E::MalformedPath}, Case{"/a\x7f", "", "", E::MalformedPath},
        Case{"/a/%2E%2E/%2E%2E", "", "", E::EscapesAboveRoot},
        Case{"/a/../../b", "", "", E::EscapesAboveRoot}, Case{"//", "/", "/", {}},
        Case{"/a/../", "/", "/", {}}, Case{"/%C3%A9", "/%C3%A9", "/%C3%A9", {}},
        Case{"/%C3", "/%C3", "/%C3", {}}, Case{"/a\xC3/./b", "", "", E::InvalidUtf8},
        Case{"/\xC3%41", "", "", E::InvalidUtf8},
        Case{"/a/b/%2E%2E/c", "/a/c", "/a/b/%2E%2E/c", {}},
        Case{"/a/%2e%2e/../b", "", "", E::EscapesAboveRoot},
        Case{"/a%41\x01", "", "", E::MalformedPath}, Case{"/\x1f%41", "", "", E::MalformedPath},
        Case{"/a/b\x01/./", "", "", E::MalformedPath}, Case{"/a/.", "/a", "/a", {}},
        Case{"/a/", "/a/", "/a/", {}},
        Case{"/.well-known/x", "/.well-known/x", "/.well-known/x", {}},
        Case{"/a.b/c.", "/a.b/c.", "/a.b/c.", {}}, Case{"/a/b//", "/a/b/", "/a/b/", {}}));

// A dot segment that only appears once an encoded separator is decoded must not reach routing:
// the router would see /x/../admin while a peer that decodes the separator reads /admin.
INSTANTIATE_TEST_SUITE_P(EncodedSeparatorDotSegments, CanonicalizeUrlTable,
                         ::testing::Values(Case{"/x/..%2Fadmin", "", "", E::MalformedPath},
                                           Case{"/x/%2F..%2Fadmin", "", "", E::MalformedPath},
                                           Case{"/x/a%2F.%2Fb", "", "", E::MalformedPath},
                                           Case{"/x/..%5Cadmin", "", "", E::MalformedPath},
                                           Case{"/x/%2E%2E%2Fadmin", "", "", E::MalformedPath},
                                           Case{"/x/...%2Fb", "/x/.../b", "/x/...%2Fb", {}},
                                           Case{"/x/.a%2Fb", "/x/.a/b", "/x/.a%2Fb", {}}));

TEST(CanonicalizeUrl, PathsThatNeedNoChangeAreTheInputItself) {
    const std::string path = "/static/app.js";
    auto result = canonicalize_url(path);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->decoded.is_input());
    EXPECT_TRUE(result->encoded.is_input());
    // Equal text could still be a copy, so the pointers are compared too. The decoded form aliases
    // path, which therefore has to outlive result.
    EXPECT_EQ(result->decoded.view().data(), path.data());
}

TEST(CanonicalizeUrl, LongPathsAreHandledBeyondTheInlineBuffer) {
    std::string path;
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        // Each round adds one escape and one dot segment: the first, /seg%410/., must decode to
        // /segA0. After 100 rounds the input is 1090 bytes long and the expected text 690.
        path += "/seg%41" + std::to_string(i) + "/.";
        expected += "/segA" + std::to_string(i);
    }
    auto result = canonicalize_url(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->decoded.view(), expected);
    EXPECT_LE(result->encoded.view().size(), path.size());
}

TEST(CanonicalizeUrl, FormsKeepTheirTextWhenMoved) {
    std::string long_path;
    for (int i = 0; i < 60; ++i) {
        long_path += "/seg%41" + std::to_string(i);
    }
    for (const std::string& path :
         {std::string("/static/app.js"), std::string("/a//b"), std::string("/%7e"), long_path}) {
        auto result = canonicalize_url(path);
        ASSERT_TRUE(result) << path;
        // Both texts are copied out before any move, because the views may refer to storage that
        // the moves below take over.
        const std::string decoded(result->decoded.view());
        const std::string encoded(result->encoded.view());
        // Whether a form borrows the input has to survive a move as well, so it is noted here
        // while result still owns the form.
        const bool borrowed = result->decoded.is_input();
        CanonicalForm moved(std::move(result->decoded));
        EXPECT_EQ(moved.view(), decoded) << path;
        EXPECT_EQ(moved.is_input(), borrowed) << path;
        // The target starts out borrowed and is then assigned three times, ending with a borrowed
        // form again, so assignment has to replace contents of either kind without leaving old
        // text behind.
        CanonicalForm target = CanonicalForm::borrowed("/other");
        target = std::move(moved);
        EXPECT_EQ(target.view(), decoded) << path;
        target = std::move(result->encoded);
        EXPECT_EQ(target.view(), encoded) << path;
        target = CanonicalForm::borrowed(path);
        EXPECT_EQ(target.view(), path) << path;
        EXPECT_TRUE(target.is_input()) << path;
    }
}

// The whole text is compared, so rewording a message breaks this test. The six errors here are the
// ones the tables above expect.
TEST(CanonicalizeUrl, ErrorTexts) {
    EXPECT_EQ(canonical_path_error_text(E::MalformedPath), "malformed request path");
    EXPECT_EQ(canonical_path_error_text(E::MalformedPercentEncoding), "malformed percent-encoding");
    EXPECT_EQ(canonical_path_error_text(E::InvalidUtf8), "invalid UTF-8 in percent-encoding");
    EXPECT_EQ(canonical_path_error_text(E::EscapesAboveRoot), "path escapes above root");
    EXPECT_EQ(canonical_path_error_text(E::NullByte), "null byte in input");
    EXPECT_EQ(canonical_path_error_text(E::NestedEncoding), "excessive nested encoding");
}

}  // namespace
}  // namespace tarvex::http_server
