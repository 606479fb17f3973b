/*
 * Pins down how entity tags are split, matched and written, and how the conditional request fields
 * are judged from them and from the file's modification time. The tests are tables: each row holds
 * field values and the expected answer, and a loop builds the request and compares. One base tag
 * and one modification time serve all of them, so rows differ only in what the client sends.
 */
#include "modules/http-static/util/etag.hpp"

#include <gtest/gtest.h>

#include "platform/http_date.hpp"

namespace tarvex::http_static {
namespace {

constexpr std::string_view base = "0123456789abcdef";

TEST(EntityTags, SplitListDropsQuotesAndHonoursEscapesInsideThem) {
    using V = std::vector<std::string>;
    // A comma inside quotes does not split, empty items vanish and blanks around an item are
    // dropped, while the W/ prefix stays as part of the item.
    EXPECT_EQ(split_header_list(R"(W/"abc", "d,e" ,, f )"), (V{"W/abc", "d,e", "f"}));
    // A backslash escapes only inside quotes; outside them, as in c\d, it is an ordinary
    // character.
    EXPECT_EQ(split_header_list(R"("a\"b", c\d)"), (V{"a\"b", "c\\d"}));
    // The raw literal holds a quote, x and a backslash: neither the quoted part nor the escape is
    // finished, and the item is still x.
    EXPECT_EQ(split_header_list(R"("x\)"), (V{"x"}));
    EXPECT_TRUE(list_has_wildcard(split_header_list(R"("*")")));
    EXPECT_FALSE(list_has_wildcard(split_header_list("W/*")));
}

TEST(EntityTags, MatchNamesTheCodingOfTheTag) {
    struct Case {
        std::string value;
        EntityTagMatch expected;
    };
    // Empty braces stand for no match. The base may be sent weak, quoted or bare, and what follows
    // it must end in a dash and a known coding name in lower case. The marker "precompress" alone
    // names no coding, and a lower-case w/ is not the weak prefix. In a list, a later tag can
    // match after an earlier one did not.
    const Case cases[] = {
        {"*", {true, Coding::Identity}},
        {R"(W/"0123456789abcdef")", {true, Coding::Identity}},
        {"0123456789abcdef", {true, Coding::Identity}},
        {R"("0123456789abcdef")", {true, Coding::Identity}},
        {R"(W/"0123456789abcdef-precompress-gzip")", {true, Coding::Gzip}},
        {R"(W/"0123456789abcdef-br")", {true, Coding::Br}},
        {R"(W/"0123456789abcdef--zstd")", {true, Coding::Zstd}},
        {R"(W/"other", W/"0123456789abcdef-deflate")", {true, Coding::Deflate}},
        {R"(W/"0123456789abcdef-GZIP")", {}},
        {R"(W/"0123456789abcdef-precompress")", {}},
        {R"(W/"0123456789abcde")", {}},
        {R"(W/"")", {}},
        {"", {}},
        {R"(w/"0123456789abcdef")", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(match_entity_tag(c.value, base), c.expected) << c.value;
    }
}

TEST(EntityTags, ResponseTagsAreWeakWithMarkerAndSuffix) {
    EXPECT_EQ(response_etag(base, false, Coding::Identity), R"(W/"0123456789abcdef")");
    EXPECT_EQ(response_etag(base, false, Coding::Gzip), R"(W/"0123456789abcdef-gzip")");
    // The marker comes before the coding, the same form that the matching test above reads back.
    EXPECT_EQ(response_etag(base, true, Coding::Br), R"(W/"0123456789abcdef-precompress-br")");
    EXPECT_EQ(format_weak_etag(base, known_coding("zstd")), R"(W/"0123456789abcdef-zstd")");
    EXPECT_EQ(known_coding("identity"), std::nullopt);
}

// A file modified at this second; request dates one second either side.
constexpr std::int64_t mtime = 1700000000;
const std::string at = platform::format_http_date(mtime);
// HTTP dates count whole seconds, so this is the nearest date that is still earlier than the
// file's.
const std::string before = platform::format_http_date(mtime - 1);

TEST(Preconditions, EvaluatedInOrderWithTheRightAnswers) {
    using V = PreconditionVerdict;
    struct Case {
        const char* name;
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        bool etags;
        PreconditionOutcome expected;
    };
    const std::string tag = R"(W/"0123456789abcdef")";
    // Rows that carry two fields show which one decides. A usable If-Match hides
    // If-Unmodified-Since, and If-None-Match hides If-Modified-Since even when it misses or cannot
    // be read. A matching If-None-Match means "not modified" only for GET and HEAD without Range;
    // otherwise the precondition fails. An unreadable If-Match is a bad request, whereas an
    // unreadable If-None-Match merely does not match.
    const Case cases[] = {
        {"no fields", "GET", {}, true, {V::Proceed}},
        {"if-match weak tag never matches strongly",
         "GET",
         {{"If-Match", tag}},
         true,
         {V::FailedByTag}},
        {"if-match star passes and skips if-unmodified-since",
         "GET",
         {{"If-Match", "*"}, {"If-Unmodified-Since", before}},
         true,
         {V::Proceed}},
        {"if-match quoted star", "GET", {{"If-Match", "\"*\""}}, true, {V::Proceed}},
        {"if-match unusable byte", "GET", {{"If-Match", "\x80"}}, true, {V::BadRequest}},
        {"etags off ignore if-match", "GET", {{"If-Match", tag}}, false, {V::Proceed}},
        {"if-unmodified-since equal passes",
         "GET",
         {{"If-Unmodified-Since", at}},
         true,
         {V::Proceed}},
        {"if-unmodified-since earlier fails",
         "GET",
         {{"If-Unmodified-Since", before}},
         true,
         {V::FailedByDate}},
        {"if-unmodified-since garbage ignored",
         "GET",
         {{"If-Unmodified-Since", "yesterday"}},
         true,
         {V::Proceed}},
        {"if-none-match star on head",
         "HEAD",
         {{"If-None-Match", "*"}},
         true,
         {V::NotModifiedByTag, Coding::Identity}},
        {"if-none-match coded tag",
         "GET",
         {{"If-None-Match", R"(W/"0123456789abcdef-precompress-gzip")"}},
         true,
         {V::NotModifiedByTag, Coding::Gzip}},
        {"if-none-match with range",
         "GET",
         {{"If-None-Match", tag}, {"Range", "bytes=0-9"}},
         true,
         {V::FailedByTag}},
        {"if-none-match on post", "POST", {{"If-None-Match", tag}}, true, {V::FailedByTag}},
        {"if-none-match miss skips if-modified-since",
         "GET",
         {{"If-None-Match", R"(W/"x")"}, {"If-Modified-Since", at}},
         true,
         {V::Proceed}},
        {"if-none-match unusable skips if-modified-since",
         "GET",
         {{"If-None-Match", "\x01"}, {"If-Modified-Since", at}},
         true,
         {V::Proceed}},
        {"etags off: if-modified-since decides",
         "GET",
         {{"If-None-Match", tag}, {"If-Modified-Since", at}},
         false,
         {V::NotModifiedByDate}},
        {"if-modified-since equal",
         "GET",
         {{"If-Modified-Since", at}},
         true,
         {V::NotModifiedByDate}},
        {"if-modified-since on post too",
         "POST",
         {{"If-Modified-Since", at}},
         true,
         {V::NotModifiedByDate}},
        {"if-modified-since earlier", "GET", {{"If-Modified-Since", before}}, true, {V::Proceed}},
    };
    for (const Case& c : cases) {
        // A fresh map for each row keeps fields of one case out of the next; it outlives the
        // request, which holds its address.
        http::HeaderMap headers;
        for (const auto& [name, value] : c.headers)
            headers.append(name, value);
        // With tags off the request carries no tag at all, and both tag fields are then passed
        // over.
        ConditionalRequest request{c.method, &headers,
                                   c.etags ? std::optional<std::string_view>(base) : std::nullopt,
                                   mtime};
        EXPECT_EQ(evaluate_preconditions(request), c.expected) << c.name;
    }
}

TEST(Preconditions, IfRangeHonoursOnlyTheExactDateOrStar) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        bool allowed;
    };
    // The date must equal the file's; a weak tag or an empty value denies the range. A value with
    // an unusable byte allows it, as a missing field does. In the last two rows the earlier date
    // alone would deny, but the presence of If-Match or If-Unmodified-Since lets the range
    // through.
    const Case cases[] = {
        {{}, true},
        {{{"If-Range", at}}, true},
        {{{"If-Range", before}}, false},
        {{{"If-Range", R"(W/"0123456789abcdef")"}}, false},
        {{{"If-Range", ""}}, false},
        {{{"If-Range", "*"}}, true},
        {{{"If-Range", "\x7f"}}, true},
        {{{"If-Range", before}, {"If-Match", "*"}}, true},
        {{{"If-Range", before}, {"If-Unmodified-Since", at}}, true},
    };
    for (const Case& c : cases) {
        http::HeaderMap headers;
        for (const auto& [name, value] : c.headers)
            headers.append(name, value);
        EXPECT_EQ(if_range_allows(headers, mtime), c.allowed)
            << (c.headers.empty() ? "none" : c.headers[0].second);
    }
}

}  // namespace
}  // namespace tarvex::http_static
