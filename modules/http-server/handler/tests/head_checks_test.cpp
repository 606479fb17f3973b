/*
 * Exercises the checks made on a request's head before routing: normalising the Host header,
 * refusing malformed targets, and working out the path to route by. run_head_checks returns either
 * that routing path or a failure with a type and a message, and it may rewrite the request it is
 * given, so each case builds a fresh one. Most tests walk a table of inputs. Several also compare
 * a quick predicate with the slower function it must agree with, so a change to one side alone
 * shows up as a mismatch.
 */
#include "modules/http-server/handler/head_checks.hpp"
#include "types/http/header_map.hpp"

#include <gtest/gtest.h>

#include "modules/http-server/handler/tests/handler_fixture.hpp"

namespace tarvex::http_server {
namespace {

// A target that does not parse is recorded as a failure, but the request is still returned, with
// its default URI, and the calling test goes on.
http::HttpRequest request_for(std::string_view target, std::string method = "GET") {
    http::HttpRequest request;
    request.method = std::move(method);
    auto uri = http::Uri::parse(target);
    EXPECT_TRUE(uri) << target;
    if (uri) {
        request.uri = std::move(*uri);
    }
    return request;
}

TEST(HostHeader, Normalisation) {
    struct Case {
        std::string in;
        std::string out;
    };
    // One trailing dot is dropped and no more, so a name ending in two keeps one. A lone dot
    // becomes an empty value, which still counts as success.
    const Case cases[] = {
        {"Example.COM.", "example.com"},
        {"example.com..", "example.com."},
        {".", ""},
        {"  example.com  ", "  example.com  "},  // untouched: nothing to lower, no dot
        {" Example.com ", "example.com"},
        {"[2001:DB8::1]:80", "[2001:db8::1]:80"},
        // A capital anywhere in a long value, and the bytes beside the capitals, which stay.
        {"abcdefghijklmnop", "abcdefghijklmnop"},
        {"Abcdefghijklmnop", "abcdefghijklmnop"},
        {"abcdefgHijklmnop", "abcdefghijklmnop"},
        {"abcdefghIjklmnop", "abcdefghijklmnop"},
        {"abcdefghijklmnoP", "abcdefghijklmnop"},
        {"abcdefghijklmnoPq", "abcdefghijklmnopq"},
        // The bytes around A-Z, where a value may hold them (brackets only round an address:
        // elsewhere they are refused, below).
        {"[::A]:1", "[::a]:1"},
        {"a~_Z", "a~_z"},
        {" ~_~_~_~_~_~_~_~_ ", " ~_~_~_~_~_~_~_~_ "},
        {"127.0.0.1:18341", "127.0.0.1:18341"},
    };
    for (const Case& c : cases) {
        http::HeaderMap headers;
        headers.append("Host", c.in);
        ASSERT_TRUE(normalize_host_header(headers)) << c.in;
        // The fallback text tells a header that has vanished from one whose value is empty, as the
        // "." row expects.
        EXPECT_EQ(headers.find("host").value_or("<none>"), c.out) << c.in;
        EXPECT_EQ(host_value_is_clean(c.in), c.out == c.in) << c.in;
    }
}

TEST(HostHeader, Failures) {
    http::HeaderMap two;
    // The two names differ in case but count as the same header, so this is a duplicate.
    two.append("Host", "a");
    two.append("host", "b");
    EXPECT_EQ(normalize_host_header(two).error(), "Multiple Host headers found");
    http::HeaderMap high;
    high.append("Host", "caf\xC3\xA9.example");
    EXPECT_EQ(normalize_host_header(high).error(), "failed to convert header to a str");
    EXPECT_FALSE(host_value_is_clean("caf\xC3\xA9.example"));
    http::HeaderMap none;
    // A request without a Host header passes; its absence is not an error at this step.
    EXPECT_TRUE(normalize_host_header(none));
    // A value that could not stand as a URL's authority: it would add a path, a query or user
    // information to any URL made from it.
    for (std::string bad : {"a.test/evil", "a.test?x", "user@a.test", "a test", "a.test#x",
                            "a\x01.b",     "a\x7f",    "a.test\\x",   "<a>",    "a\"b",
                            "a{b}",        "[::1",     "a]",          "[zz]",   "a:",
                            "a:x",         "a:70000",  "a:1:2",       ":80",    "[[[[[[[[[[[[[[[[[",
                            "[]:[]:[Z",    "a~[Z"}) {
        http::HeaderMap headers;
        headers.append("Host", bad);
        auto result = normalize_host_header(headers);
        // Control bytes are refused with the same message as bytes outside ASCII. The other values
        // are readable text and fail only as an authority.
        if (bad == "a\x01.b" || bad == "a\x7f") {
            EXPECT_EQ(result.error(), "failed to convert header to a str") << bad;
        } else {
            EXPECT_EQ(result.error(), "invalid authority") << bad;
        }
        EXPECT_FALSE(host_value_is_clean(bad)) << bad;
    }
    // An empty value passes, although "a:" above, a name with an empty port, does not. Brackets
    // are accepted round an IPv6 address, with a port after them.
    for (std::string good : {"", "a.test:8080", "[::1]:443", "xn--caf-dma.test", "a_b.test"}) {
        http::HeaderMap headers;
        headers.append("Host", good);
        EXPECT_TRUE(normalize_host_header(headers)) << good;
        EXPECT_TRUE(host_value_is_clean(good)) << good;
    }
}

// Every byte of a value counts, wherever it lies in the rounds the look takes them in.
TEST(HostHeader, EveryByteOfTheValueIsLookedAt) {
    // Sizes 1 to 13 have 91 positions in total, and seven odd characters at each make 637 values,
    // so an odd byte is met at the start, in the middle and in the last place of every length.
    for (std::size_t size = 1; size <= 13; ++size) {
        const std::string plain(size, 'a');
        EXPECT_TRUE(host_value_is_clean(plain)) << size;
        EXPECT_EQ(look_at_host_value(plain).plain_name, plain) << size;
        for (std::size_t at = 0; at < size; ++at) {
            for (char odd : {'A', 'Z', '/', ' ', '\x01', '@', '%'}) {
                std::string value = plain;
                value[at] = odd;
                http::HeaderMap headers;
                headers.append("Host", value);
                // The lookup runs only if normalising succeeded, so a refused value and a
                // rewritten one both count as touched.
                const bool untouched =
                    normalize_host_header(headers) && headers.find("host") == value;
                const HostValueLook look = look_at_host_value(value);
                // The expected answer comes from the normaliser and is not fixed as false, because
                // some odd characters may stay: spaces round a name are left alone, as the
                // Normalisation rows show. Such a value can be clean and still not be a plain
                // name.
                EXPECT_EQ(look.clean, untouched) << value;
                EXPECT_FALSE(look.plain_name) << value;
            }
        }
    }
}

TEST(HostHeader, FieldNameInAnyCase) {
    // The refused names are near misses: a letter too many or too few, or a neighbouring letter.
    // The bytes 0x13 and 0x14 share their low five bits with 's' (0x73) and 't' (0x74), so a
    // comparison that ignored more than the case bit would let them through.
    const std::pair<std::string_view, bool> cases[] = {
        {"host", true},   {"Host", true},  {"HOST", true},     {"hOsT", true},
        {"hosts", false}, {"hos", false},  {"", false},        {"gost", false},
        {"hosu", false},  {"h0st", false}, {"ho\x13t", false}, {"hos\x14", false},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(is_host_field_name(name), expected) << name;
        EXPECT_EQ(is_host_field_name(name), http::iequals(name, "host")) << name;
    }
}

// The boundaries of the A-Z test, bytes that no Host value may hold among them.
TEST(HostHeader, UpperCaseTestBoundaries) {
    // '@' and '[' sit just before 'A' and just after 'Z' in ASCII, as '`' and '{' do around the
    // lower-case letters. A range test off by one at either end would report a capital here.
    EXPECT_FALSE(http::has_ascii_upper("@[`{@[`{@[`{@[`{@"));
    // The only capital is the eighth and last byte, so stopping early would miss it; in the next
    // value it is the last of four.
    EXPECT_TRUE(http::has_ascii_upper("@[`{@[`Z"));
    EXPECT_TRUE(http::has_ascii_upper("a@[Z"));
    EXPECT_FALSE(http::has_ascii_upper(" @[`{@[`{@[`{@[`{ "));
}

TEST(HeadChecks, FailuresCarryTypeAndMessage) {
    struct Case {
        std::string target;
        std::string method;
        std::string type;
        std::string message;
    };
    // "/%255c" decodes once to "/%5c", which is still encoded, hence the nested encoding error. In
    // "/a/../../b" the first ".." cancels "a" and the second climbs above the root.
    // "/x/..%2Fadmin" hides its separator: decoding it would turn "..%2Fadmin" into a ".." segment
    // followed by "admin".
    const Case cases[] = {
        {"/a\\b", "GET", "url_backslash_error",
         "Invalid request URL: backslash not allowed in URL path"},
        {"/a%5cb", "GET", "url_backslash_error",
         "Invalid request URL: percent-encoded backslash not allowed in URL path"},
        {"/a%5Cb", "GET", "url_backslash_error",
         "Invalid request URL: percent-encoded backslash not allowed in URL path"},
        {"/a%5", "GET", "url_path_error",
         "Invalid request URL pathname: malformed percent-encoding"},
        {"/a%5g", "GET", "url_path_error",
         "Invalid request URL pathname: malformed percent-encoding"},
        {"/%255c", "GET", "url_path_error",
         "Invalid request URL pathname: excessive nested encoding"},
        {"/a/../../b", "GET", "url_path_error",
         "Invalid request URL pathname: path escapes above root"},
        {"/x/..%2Fadmin", "GET", "url_path_error",
         "Invalid request URL pathname: malformed request path"},
        {"http://example.com/x", "CONNECT", "connect_path_error",
         "CONNECT requests must use authority-form URI"},
    };
    for (const Case& c : cases) {
        auto request = request_for(c.target, c.method);
        // A null global block is allowed, and backslashes are then refused, as the first rows
        // show.
        auto result = run_head_checks(request, nullptr);
        // This must stop the test, since the lines below read an error that a successful result
        // does not hold.
        ASSERT_FALSE(result) << c.target;
        EXPECT_EQ(result.error().error_type, c.type) << c.target;
        EXPECT_EQ(result.error().message, c.message) << c.target;
        EXPECT_EQ(result.error().is_connect, c.method == "CONNECT");
    }
    http::HttpRequest host_failure = request_for("/");
    host_failure.headers.append("Host", "a");
    host_failure.headers.append("Host", "b");
    auto result = run_head_checks(host_failure, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "Host header normalization error: Multiple Host headers found");
    // `message` puts the step that failed in front, while `failure_text` keeps the bare reason
    // given by normalize_host_header.
    EXPECT_EQ(result.error().failure_text, "Multiple Host headers found");
}

TEST(HeadChecks, ConnectInAuthorityFormRoutesAtRoot) {
    // An authority-form target has no path, so routing falls back to "/". The request keeps its
    // authority, which names the host and port to connect to.
    auto request = request_for("example.com:443", "CONNECT");
    auto result = run_head_checks(request, nullptr);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "/");
    EXPECT_EQ(request.uri.authority(), "example.com:443");
}

TEST(HeadChecks, ExtendedConnectIsRoutedByItsPath) {
    // HTTP/2 and HTTP/3 name the protocol of an extended CONNECT beside a full target: it is
    // checked and routed as any request with a path, and its path still may not escape.
    struct Case {
        std::string target;
        bool passes;
        std::string routing;
    };
    const Case cases[] = {
        {"https://example.com/chat/room", true, "/chat/room"},
        {"https://example.com/a/../../b", false, ""},
    };
    for (const Case& c : cases) {
        auto request = request_for(c.target, "CONNECT");
        // The protocol makes the difference: a CONNECT with a full target and no protocol is
        // refused as connect_path_error in the table of failures.
        request.protocol = "websocket";
        auto result = run_head_checks(request, nullptr);
        ASSERT_EQ(result.has_value(), c.passes) << c.target;
        if (c.passes)
            EXPECT_EQ(*result, c.routing) << c.target;
        else
            EXPECT_EQ(result.error().error_type, "url_path_error") << c.target;
    }
}

TEST(HeadChecks, WriteBackFollowsUrlSanitize) {
    struct Case {
        std::string settings;
        std::string target;
        std::string uri_after;
        std::string routing;
    };
    // Two outcomes are compared: the URI left in the request and the path returned for routing.
    // "/%7euser" becomes "/%7Euser" in the URI, with the escape kept in upper case, but is decoded
    // to "/~user" for routing. With url_sanitize off, the URI keeps "/a/./b//c" while routing
    // still uses "/a/b/c".
    const Case cases[] = {
        {"", "/a/./b//c?q=1", "/a/b/c?q=1", "/a/b/c"},
        {"", "/%7euser", "/%7Euser", "/~user"},
        {"http {\n url_sanitize false\n}\n", "/a/./b//c", "/a/./b//c", "/a/b/c"},
        // Only the first http entry counts.
        {"http {\n url_sanitize true\n}\nhttp {\n url_sanitize false\n}\n", "/a//b", "/a/b",
         "/a/b"},
        {"http {\n url_reject_backslash false\n}\n", "/a\\b", "/a\\b", "/a\\b"},
    };
    for (const Case& c : cases) {
        // run_head_checks gets only a raw pointer, so this owner has to stay alive across the
        // call.
        auto global = testing::global_block(c.settings);
        auto request = request_for(c.target);
        auto result = run_head_checks(request, global.get());
        // gtest evaluates the streamed part only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(result) << c.target << ": " << result.error().message;
        EXPECT_EQ(request.uri.path_and_query(), c.uri_after) << c.target;
        EXPECT_EQ(*result, c.routing) << c.target;
    }
}

TEST(HeadChecks, BackslashesLiteralAndEncoded) {
    const std::optional<std::string_view> none;
    const std::string_view literal = "backslash not allowed in URL path";
    const std::string_view encoded = "percent-encoded backslash not allowed in URL path";
    // In "/%%5c" the first percent sign begins no valid escape, so the search must move on by one
    // character to find "%5c"; "/%5%5c" is alike. "/%255c" holds an escaped percent sign and no
    // encoded backslash. Cut-off escapes such as "/%5" are not reported here; run_head_checks
    // refuses them as malformed encoding.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"/a/b", none},          {"", none},          {"/a\\b", literal}, {"/%5C", encoded},
        {"%5c", encoded},        {"/%5c/x", encoded}, {"/%%5c", encoded}, {"/%5%5c", encoded},
        {"/%255c", none},        {"/%5", none},       {"/%", none},       {"/a%5Cx%", encoded},
        {"/%41%42%5C", encoded}, {"/%41%4", none},
    };
    for (const auto& [path, text] : cases) {
        EXPECT_EQ(find_backslash(path), text) << path;
    }
}

// The canonical URI is the routing path read as a target, whether or not it is copied.
TEST(HeadChecks, CanonicalUriReadsTheRoutingPath) {
    // The rows mix targets whose path already equals the routing path with ones where a query, a
    // fragment, a scheme or an escape makes them differ. With "/a/b?x=1" and "/a/b" the query must
    // not survive into the canonical URI.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/a/b", "/a/b"}, {"/a/b?x=1", "/a/b"},         {"http://h/a", "/a"},
        {"*", "*"},       {"/%7Euser", "/~user"},       {"/a", "/b"},
        {"/a#f", "/a"},   {"http://h/a", "http://h/a"}, {"/x", "/a b"},
        {"/x", ""},
    };
    for (const auto& [target, routing] : cases) {
        auto uri = http::Uri::parse(target);
        ASSERT_TRUE(uri) << target;
        auto copied = canonical_request_uri(*uri, routing);
        auto parsed = http::Uri::parse(routing);
        // A routing path that does not parse must give no canonical URI either, so success is
        // compared before the parts are.
        ASSERT_EQ(copied.has_value(), parsed.has_value()) << target << " " << routing;
        if (parsed) {
            EXPECT_EQ(copied->to_string(), parsed->to_string()) << target << " " << routing;
            EXPECT_EQ(copied->path(), parsed->path()) << target << " " << routing;
            EXPECT_EQ(copied->query(), parsed->query()) << target << " " << routing;
            EXPECT_EQ(copied->scheme(), parsed->scheme()) << target << " " << routing;
        }
    }
}

// Only the path "/a//b" is replaced. The query comes back exactly as written, including the bare
// "y" that has no value.
TEST(HeadChecks, SetRequestPathKeepsSchemeAuthorityAndQuery) {
    auto uri = http::Uri::parse("http://example.com/a//b?x=1&y");
    ASSERT_TRUE(uri);
    ASSERT_TRUE(set_request_path(*uri, "/a/b"));
    EXPECT_EQ(uri->to_string(), "http://example.com/a/b?x=1&y");
}

}  // namespace
}  // namespace tarvex::http_server
